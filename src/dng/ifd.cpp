/*
 * Turns typed tag values into the bytes of a TIFF directory. The IfdEntry factories serialise a
 * value as soon as it is given, so an entry carries finished little-endian bytes and write_ifd
 * needs no knowledge of their type. write_ifd then orders the entries, places short values inside
 * the directory and longer ones behind it, and returns the directory's offset, which can go into
 * another directory as an offset entry.
 */
#include "dng/ifd.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"

namespace quirn {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

IfdEntry make(uint16_t tag, ValueKind kind, uint16_t type, uint32_t count, std::vector<uint8_t> data) {
    IfdEntry e;
    e.tag = tag;
    e.kind = kind;
    e.type = type;
    e.count = count;
    e.data = std::move(data);
    return e;
}

bool whole(double v) { return v == std::floor(v); }

}  // namespace

IfdEntry IfdEntry::bytes(uint16_t tag, std::vector<uint8_t> values) {
    // Read before the move below takes the contents away.
    uint32_t n = static_cast<uint32_t>(values.size());
    return make(tag, ValueKind::BYTE, tiff_type::kByte, n, std::move(values));
}

IfdEntry IfdEntry::ascii(uint16_t tag, std::string_view text) {
    std::vector<uint8_t> d(text.begin(), text.end());
    d.push_back(0);
    // Counted after the 0 is added, since a TIFF text count includes it: "ab" gives 3.
    uint32_t n = static_cast<uint32_t>(d.size());
    return make(tag, ValueKind::ASCII, tiff_type::kAscii, n, std::move(d));
}

IfdEntry IfdEntry::shorts(uint16_t tag, std::vector<uint16_t> values) {
    std::vector<uint8_t> d;
    for (auto v : values) put16(d, v);
    return make(tag, ValueKind::SHORT, tiff_type::kShort, static_cast<uint32_t>(values.size()), std::move(d));
}

IfdEntry IfdEntry::longs(uint16_t tag, std::vector<uint32_t> values) {
    std::vector<uint8_t> d;
    d.reserve(values.size() * 4);
    for (auto v : values) put32(d, v);
    return make(tag, ValueKind::LONG, tiff_type::kLong, static_cast<uint32_t>(values.size()), std::move(d));
}

// Written as an ordinary LONG; the kind alone tells a file offset from a number.
IfdEntry IfdEntry::offset(uint16_t tag, uint32_t offset) {
    std::vector<uint8_t> d;
    put32(d, offset);
    return make(tag, ValueKind::OFFSET, tiff_type::kLong, 1, std::move(d));
}

IfdEntry IfdEntry::rationals(uint16_t tag, std::vector<double> values) {
    std::vector<uint8_t> d;
    for (double v : values) {
        auto [n, q] = encode_rational(v);
        put32(d, n);
        put32(d, q);
    }
    // The count is in fractions, not in 32-bit words: each value adds 8 bytes of data but 1 to the
    // count.
    return make(tag, ValueKind::RATIONAL, tiff_type::kRational, static_cast<uint32_t>(values.size()), std::move(d));
}

IfdEntry IfdEntry::srationals(uint16_t tag, std::vector<double> values) {
    std::vector<uint8_t> d;
    for (double v : values) {
        auto [n, q] = encode_srational(v);
        put32(d, static_cast<uint32_t>(n));
        put32(d, static_cast<uint32_t>(q));
    }
    return make(tag, ValueKind::SRATIONAL, tiff_type::kSRational, static_cast<uint32_t>(values.size()), std::move(d));
}

IfdEntry IfdEntry::undefined(uint16_t tag, std::vector<uint8_t> values) {
    uint32_t n = static_cast<uint32_t>(values.size());
    return make(tag, ValueKind::UNDEFINED, tiff_type::kUndefined, n, std::move(values));
}

std::pair<uint32_t, uint32_t> encode_rational(double v) {
    double c = (std::isnan(v) || v <= 0) ? 0.0 : v;
    if (c >= 4e9) {
        // No scale of ten fits: the nearest whole number, limited to 32 bits.
        double r = std::round(c);
        return {r >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(r), 1};
    }
    if (whole(c)) return {static_cast<uint32_t>(c), 1};
    // Six decimals where they fit; f falls by tens until the numerator is within 4e9 and so within
    // 32 bits. 12345.678 ends at f = 1e5 and gives 1234567800/100000. As c is below 4e9 here, f =
    // 1 is reached at the latest.
    double f = 1e6;
    while (c * f > 4e9) f /= 10;
    return {static_cast<uint32_t>(std::round(c * f)), static_cast<uint32_t>(f)};
}

std::pair<int32_t, int32_t> encode_srational(double v) {
    if (std::isnan(v)) return {0, 1000000};
    if (std::fabs(v) >= 2e9) {
        double r = std::clamp(std::round(v), -2147483647.0, 2147483647.0);
        return {static_cast<int32_t>(r), 1};
    }
    if (whole(v)) return {static_cast<int32_t>(v), 1};
    // As for unsigned values, with the bound halved for the sign: -0.5 gives -500000/1000000. The
    // sign stays in the numerator.
    double f = 1e6;
    while (std::fabs(v) * f > 2e9) f /= 10;
    return {static_cast<int32_t>(std::round(v * f)), static_cast<int32_t>(f)};
}

uint32_t write_ifd(std::vector<IfdEntry> entries, std::vector<uint8_t>& block, uint32_t base) {
    // TIFF wants ascending tags; sorting also puts equal tags side by side, which the duplicate
    // check relies on.
    std::sort(entries.begin(), entries.end(), [](const IfdEntry& a, const IfdEntry& b) { return a.tag < b.tag; });
    for (size_t i = 1; i < entries.size(); ++i)
        QUIRN_ASSERT(entries[i - 1].tag != entries[i].tag, "an IFD holds a tag twice");
    while (block.size() % 4) block.push_back(0);
    QUIRN_ASSERT(uint64_t(base) + block.size() <= UINT32_MAX, "an IFD lies past 4 GB");
    // A multiple of 4 in the file only if `base` is one too, since the padding looks at the block
    // alone.
    uint32_t at = base + static_cast<uint32_t>(block.size());
    // Long values start after the 2-byte entry count, 12 bytes per entry and the 4-byte link: with
    // `at` = 8 and 3 entries, at 50.
    uint32_t values = at + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;

    std::vector<uint8_t> area;
    put16(block, static_cast<uint16_t>(entries.size()));
    for (const auto& e : entries) {
        put16(block, e.tag);
        put16(block, e.type);
        put32(block, e.count);
        if (e.data.size() <= 4) {
            // Up to 4 bytes sit in the offset field itself, left-justified and filled with zeros.
            for (size_t i = 0; i < 4; ++i) block.push_back(i < e.data.size() ? e.data[i] : 0);
        } else {
            put32(block, values + static_cast<uint32_t>(area.size()));
            area.insert(area.end(), e.data.begin(), e.data.end());
            // Keeps the next value on an even distance from the start of the area.
            if (area.size() % 2) area.push_back(0);
        }
    }
    // A link of 0 ends the chain: no directory follows this one.
    put32(block, 0);
    block.insert(block.end(), area.begin(), area.end());
    return at;
}

}  // namespace quirn
