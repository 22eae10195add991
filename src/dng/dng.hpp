// DNG files: writing tiled linear DNGs with lossless-JPEG tiles, and reading a merge's back.
//
// The lossless-JPEG tile encoder, the writer of tiled linear DNGs with their preview
// (create, append tiles from many threads, finish), and the reader of the colour DNGs a
// merge writes.
#pragma once

#include "dng/ifd.hpp"
#include "dng/ljpeg.hpp"
#include "dng/reader.hpp"
#include "dng/tags.hpp"
#include "dng/writer.hpp"
