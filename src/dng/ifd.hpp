// TIFF directory entries and their little-endian serialisation.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "dng/tags.hpp"

namespace quirn {

enum class ValueKind { BYTE, ASCII, SHORT, LONG, OFFSET, RATIONAL, SRATIONAL, UNDEFINED };

// One entry before serialisation: its tag, kind, TIFF type and count, and the value's
// bytes as they are written (an ASCII value with its terminating 0).
struct IfdEntry {
    uint16_t tag = 0;
    ValueKind kind = ValueKind::BYTE;
    uint16_t type = tiff_type::kByte;
    uint32_t count = 0;
    std::vector<uint8_t> data;

    static IfdEntry bytes(uint16_t tag, std::vector<uint8_t> values);
    static IfdEntry ascii(uint16_t tag, std::string_view text);
    static IfdEntry shorts(uint16_t tag, std::vector<uint16_t> values);
    static IfdEntry longs(uint16_t tag, std::vector<uint32_t> values);
    static IfdEntry offset(uint16_t tag, uint32_t offset);
    static IfdEntry rationals(uint16_t tag, std::vector<double> values);
    static IfdEntry srationals(uint16_t tag, std::vector<double> values);
    static IfdEntry undefined(uint16_t tag, std::vector<uint8_t> values);
};

// Numerator and denominator of an unsigned rational; values not above 0 (and NaN) give 0,
// values of 4e9 or more the largest whole number that fits.
std::pair<uint32_t, uint32_t> encode_rational(double v);

// Numerator and denominator of a signed rational; NaN gives 0/1000000, magnitudes of 2e9
// or more the largest whole number of that sign that fits.
std::pair<int32_t, int32_t> encode_srational(double v);

// Appends the directory at the end of `block` (after zero bytes up to a multiple of 4)
// and returns its file offset, `base` being the file offset of the block's first byte.
uint32_t write_ifd(std::vector<IfdEntry> entries, std::vector<uint8_t>& block, uint32_t base);

}  // namespace quirn
