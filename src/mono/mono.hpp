// Monochrome pictures from a merged colour DNG: the looks, their DNGs and their sheet.
//
// The looks (filters and the user's own mixes), the conversion of colour into one mono
// value with its clip level, the colour line-up that moves red and blue onto green, the
// writing of monochrome DNGs, and the contact sheet of all the looks.
#pragma once

#include "mono/convert.hpp"
#include "mono/lineup.hpp"
#include "mono/looks.hpp"
#include "mono/sheet.hpp"
