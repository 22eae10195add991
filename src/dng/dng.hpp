// DNG files: the lossless-JPEG tile encoder and the writer of tiled linear DNGs with
// their preview (create, append tiles from many threads, finish), and the reader of the
// colour DNGs a merge writes.
#pragma once

#include "dng/ifd.hpp"
#include "dng/ljpeg.hpp"
#include "dng/reader.hpp"
#include "dng/writer.hpp"
