// DNG files: the lossless-JPEG tile encoder and the writer of tiled linear DNGs.
#pragma once

#include "dng/ljpeg.hpp"
