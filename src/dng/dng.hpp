// DNG files: the lossless-JPEG tile encoder and the writer of tiled linear DNGs with
// their preview (create, append tiles from many threads, finish).
#pragma once

#include "dng/ifd.hpp"
#include "dng/ljpeg.hpp"
#include "dng/writer.hpp"
