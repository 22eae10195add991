// A small little-endian TIFF directory reader for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quirn::test {

struct TiffField {
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value_at = 0;   // file offset of the value (inside the entry when small)
    uint32_t entry_at = 0;   // file offset of the 12-byte entry
    std::vector<uint8_t> raw;  // the value's bytes
};

// A tag that occurs twice is listed twice in order, while fields keeps the later one.
struct TiffIfd {
    uint32_t offset = 0;
    std::vector<uint16_t> order;  // tags in file order
    std::map<uint16_t, TiffField> fields;
    uint32_t next = 0;
    uint32_t end = 0;  // the end of its last value outside the entries (or of the entries)

    bool has(uint16_t tag) const { return fields.count(tag) > 0; }
    // Throws for a tag that is not there, so a test that expects it to be absent should ask has()
    // first.
    const TiffField& at(uint16_t tag) const { return fields.at(tag); }
};

// A file that cannot be opened gives an empty vector, and the first checked read from it then
// throws.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

inline TiffIfd read_ifd(const std::vector<uint8_t>& b, uint32_t offset) {
    // Indexed by the TIFF field type: type 3 has 2 bytes per value, type 5 has 8.
    static const int sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    TiffIfd d;
    d.offset = offset;
    uint16_t n = le16(b, offset);
    // Two bytes of count, 12 for each entry and four for the next offset; two entries give offset
    // + 30.
    d.end = offset + 2 + 12 * n + 4;
    for (uint16_t i = 0; i < n; ++i) {
        uint32_t e = offset + 2 + 12 * i;
        TiffField f;
        uint16_t tag = le16(b, e);
        f.entry_at = e;
        f.type = le16(b, e + 2);
        f.count = le32(b, e + 4);
        size_t len = size_t(sizes[f.type]) * f.count;
        // Up to 4 bytes stand in the entry itself, 8 bytes in; a longer value is found through the
        // offset stored there.
        f.value_at = len <= 4 ? e + 8 : le32(b, e + 8);
        f.raw.assign(b.begin() + f.value_at, b.begin() + f.value_at + len);
        // An odd length counts its pad byte, so a value of 5 bytes moves the end by 6. Taking the
        // maximum makes the order of the values irrelevant.
        if (len > 4) d.end = std::max<uint32_t>(d.end, f.value_at + uint32_t(len) + uint32_t(len % 2));
        d.order.push_back(tag);
        d.fields[tag] = f;
    }
    d.next = le32(b, offset + 2 + 12 * n);
    return d;
}

// Reads shorts and longs by their type and takes one byte per value for the others, so it is not
// meant for rationals.
inline std::vector<uint32_t> uints(const TiffField& f) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < f.count; ++i) {
        if (f.type == 3) v.push_back(le16(f.raw, 2 * i));
        else if (f.type == 4) v.push_back(le32(f.raw, 4 * i));
        else v.push_back(f.raw.at(i));
    }
    return v;
}

// Numerator and denominator pairs, signed for SRATIONAL.
inline std::vector<std::pair<int64_t, int64_t>> rationals(const TiffField& f) {
    std::vector<std::pair<int64_t, int64_t>> v;
    for (uint32_t i = 0; i < f.count; ++i) {
        uint32_t n = le32(f.raw, 8 * i), d = le32(f.raw, 8 * i + 4);
        // The same 32 bits are read as signed for type 10: 0xFFFFFFFF is -1 there and 4294967295
        // otherwise. The 64-bit pair holds both.
        if (f.type == 10) v.push_back({int32_t(n), int32_t(d)});
        else v.push_back({n, d});
    }
    return v;
}

inline std::string text(const TiffField& f) {
    std::string s(f.raw.begin(), f.raw.end());
    // Removes one closing 0 at most, so a second one would stay visible in a comparison.
    if (!s.empty() && s.back() == 0) s.pop_back();
    return s;
}

}  // namespace quirn::test
