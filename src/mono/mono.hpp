// Monochrome looks: the colour filters and the user's own mixes of red, green and blue,
// with their labels and descriptions.
#pragma once

#include "mono/looks.hpp"
