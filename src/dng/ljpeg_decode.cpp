/*
 * Walks the segments of a lossless JPEG stream, expands its Huffman tables into direct lookups and
 * rebuilds the samples from their differences. TileDecoder::decode checks the headers and picks a
 * table per component; decode_samples then draws differences from a BitReader through
 * next_difference and adds them to the left neighbour, or to the one above at the start of a row.
 * The lookup memory outlives a call, so each call tracks which tables its own stream has defined.
 */
#include <array>
#include <cstring>

#include "dng/ljpeg.hpp"

namespace quirn {

namespace {

// One entry for every value of the next 16 bits, the longest code there is.
constexpr size_t kLookup = 65536;
constexpr size_t kTables = 4;

Error damaged() { return Error(std::string(kTileDamaged)); }

inline size_t be16(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    // The swap gives the first byte the highest place on a little-endian machine.
    return __builtin_bswap64(v);
}

// The entropy-coded bits, most significant first. The byte after a 0xFF is skipped
// (the encoder's stuffed 0x00, whatever it holds); past the end come 0 bytes.
class BitReader {
public:
    BitReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

    // At least 32 bits pending afterwards: a code and its extra bits.
    inline void fill() {
        // A code of up to 16 bits and up to 15 extra bits need 31 at most.
        if (n_ < 32) refill();
    }
    // Pending bits are kept at the top of acc_, so the next one is the highest.
    inline uint32_t peek16() const { return static_cast<uint32_t>(acc_ >> 48); }
    // The next k (1 to 16) bits.
    inline uint32_t peek(unsigned k) const { return static_cast<uint32_t>(acc_ >> (64 - k)); }
    inline void skip(unsigned k) {
        acc_ <<= k;
        n_ -= k;
    }

private:
    // Takes whole bytes until more than 56 bits are pending. Bits below the pending ones
    // may already hold the next byte's bits from an earlier wide load; OR-ing the same
    // byte in again leaves them unchanged.
    void refill() {
        if (end_ - p_ >= 8) {
            const uint64_t v = load_be64(p_);
            const uint64_t inv = ~v;
            if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {  // no 0xFF
                // With 29 bits pending, four whole bytes are counted and n_ becomes 61. The top 3
                // bits of the fifth byte are in acc_ already but uncounted, and p_ still points at
                // that byte.
                acc_ |= v >> n_;
                const unsigned k = (64 - n_) >> 3;
                p_ += k;
                n_ += 8 * k;
                return;
            }
        }
        while (n_ <= 56) {
            uint64_t b = 0;
            if (p_ < end_) {
                b = *p_++;
                if (b == 0xFF && p_ < end_) ++p_;
            }
            acc_ |= b << (56 - n_);
            n_ += 8;
        }
    }

    const uint8_t* p_;
    const uint8_t* end_;
    uint64_t acc_ = 0;
    unsigned n_ = 0;
};

// One difference: its category by one lookup, then its extra bits. False when the bits
// match no code of the table.
inline bool next_difference(BitReader& bits, const uint16_t* table, uint32_t& diff) {
    bits.fill();
    const uint32_t e = table[bits.peek16()];
    // Real entries hold a length of at least 1 in the high byte, so 0 can stand for no code.
    if (e == 0) return false;
    bits.skip(e >> 8);
    const unsigned s = e & 0xFF;
    // Handled apart because peek(0) would shift by 64, which is undefined.
    if (s == 0) {
        diff = 0;
    } else if (s == 16) {
        // Carries no extra bits; modulo 65536 it equals -32768, the one difference of this
        // category.
        diff = 32768;
    } else {
        uint32_t v = bits.peek(s);
        bits.skip(s);
        // A leading 0-bit means negative: 010 in category 3 is 2, and 2 - 7 gives -5, while 101
        // stays 5. The unsigned wrap is harmless because the sum is cut to 16 bits.
        if (v < (1u << (s - 1))) v -= (1u << s) - 1;
        diff = v;
    }
    return true;
}

template <size_t N>
Status decode_samples(BitReader& bits, const std::array<const uint16_t*, 4>& tables, size_t width,
                      size_t height, size_t comps, uint16_t* out, size_t stride) {
    const size_t n = N ? N : comps;
    std::array<uint32_t, 4> left{};
    uint32_t d = 0;
    for (size_t y = 0; y < height; ++y) {
        uint16_t* row = out + y * stride;
        for (size_t c = 0; c < n; ++c) {
            if (!next_difference(bits, tables[c], d)) return damaged();
            // Must match the encoder's prediction exactly; one wrong sample would carry on into
            // all that are predicted from it.
            const uint32_t pred = y == 0 ? 32768u : (row - stride)[c];
            left[c] = (pred + d) & 0xFFFF;
            row[c] = static_cast<uint16_t>(left[c]);
        }
        for (size_t i = n; i < width * n; i += n) {
            for (size_t c = 0; c < n; ++c) {
                if (!next_difference(bits, tables[c], d)) return damaged();
                left[c] = (left[c] + d) & 0xFFFF;
                row[i + c] = static_cast<uint16_t>(left[c]);
            }
        }
    }
    return {};
}

}  // namespace

TileDecoder::TileDecoder() : lookup_(kTables * kLookup) {}

Status TileDecoder::decode(std::span<const uint8_t> stream, size_t width, size_t height, size_t components,
                           uint16_t* out, size_t stride) {
    QUIRN_ASSERT(components >= 1 && components <= 4, "a lossless JPEG tile has 1 to 4 components");
    QUIRN_ASSERT(stride >= width * components, "tile rows overlap");
    const uint8_t* s = stream.data();
    const size_t len = stream.size();
    // Two bytes of SOI and one segment head; this also keeps len - p below from wrapping.
    if (len < 6) return damaged();

    // Starts empty on every call, so a table left over from an earlier tile cannot be used by a
    // stream that does not define it.
    std::array<bool, kTables> defined{};
    size_t p = 2;  // the SOI is not examined
    const uint8_t* sos = nullptr;
    size_t sos_length = 0;
    while (!sos) {
        if (len - p < 4) return damaged();
        const uint8_t marker = s[p + 1];
        const size_t l = be16(s + p + 2);
        // The length counts its own two bytes. This check keeps the segment inside the stream and
        // p at or below len.
        if (l < 2 || l - 2 > len - p - 4) return damaged();
        const uint8_t* payload = s + p + 4;
        const size_t size = l - 2;
        if (marker == 0xC3) {
            if (size < 6 || payload[0] != 16 || be16(payload + 1) != height || be16(payload + 3) != width ||
                payload[5] != components)
                return damaged();
        } else if (marker == 0xC4) {
            size_t q = 0;
            // One segment may carry several tables, each with 17 bytes of head and then its
            // categories.
            while (size - q > 17) {
                const uint8_t* t = payload + q;
                const size_t id = t[0] & 3;
                size_t count = 0;
                for (size_t i = 1; i <= 16; ++i) count += t[i];
                if (size - q - 17 < count) return damaged();
                const uint8_t* symbol = t + 17;
                uint16_t* table = lookup_.data() + id * kLookup;
                // Clears the previous tile's codes; bit patterns that the new table leaves out
                // must read as 0.
                std::memset(table, 0, kLookup * sizeof(uint16_t));
                uint32_t code = 0;
                for (unsigned length = 1; length <= 16; ++length) {
                    for (size_t i = 0; i < t[length]; ++i) {
                        // More codes than this length can hold would otherwise be written past the
                        // table's end.
                        if (code >= (1u << length)) return damaged();
                        const uint8_t sym = *symbol++;
                        // A category above 16 is entered as no code: looking it up fails.
                        if (sym <= 16) {
                            // All 16-bit values that begin with the code get its entry: code 10
                            // for category 1 fills 32768 to 49151 with 0x0201.
                            const size_t span = size_t(1) << (16 - length);
                            const uint16_t entry = static_cast<uint16_t>(length << 8 | sym);
                            std::fill_n(table + size_t(code) * span, span, entry);
                        }
                        ++code;
                    }
                    code <<= 1;
                }
                defined[id] = true;
                q += 17 + count;
            }
        } else if (marker == 0xDA) {
            sos = payload;
            sos_length = size;
        }
        p += 2 + l;
    }

    // The payload is a component count, two bytes per component and then the predictor, which must
    // be 1.
    if (sos_length < 2 + 2 * components || sos[1 + 2 * components] != 1) return Error(std::string(kTileVariant));
    std::array<const uint16_t*, 4> tables{};
    for (size_t k = 0; k < components; ++k) {
        const size_t id = (sos[2 + 2 * k] >> 4) & 3;
        if (!defined[id]) return damaged();
        tables[k] = lookup_.data() + id * kLookup;
    }

    // p has moved past the scan header, so the entropy-coded data begin here.
    BitReader bits(s + p, s + len);
    // One and three components get loops with a fixed count; two and four share the general one.
    switch (components) {
        case 3: return decode_samples<3>(bits, tables, width, height, 3, out, stride);
        case 1: return decode_samples<1>(bits, tables, width, height, 1, out, stride);
        default: return decode_samples<0>(bits, tables, width, height, components, out, stride);
    }
}

}  // namespace quirn
