/*
 * Compresses a tile in two passes, because the Huffman tables must precede the data they are built
 * from. The first pass turns the samples into differences and counts their categories per
 * component; the counts give the tables, which go into the headers and into ready-to-use code
 * words. The second pass runs over the stored differences and sends each one's code and extra bits
 * through BitWriter. Both passes must use the same category_of, or a difference could meet a
 * category without a code.
 */
#include "dng/ljpeg.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "base/error.hpp"

namespace quirn {

namespace {

// Categories 0..16 and the reserved symbol 17.
constexpr size_t kSymbols = kLjpegCategories + 1;
constexpr size_t kReserved = kLjpegCategories;

// The number of bits in the magnitude: 0 gives 0, 5 and -5 give 3. Widening to int first lets
// -32768 be negated; it gives 16.
inline unsigned category_of(int16_t d) {
    int m = d < 0 ? -int(d) : int(d);
    return static_cast<unsigned>(std::bit_width(static_cast<unsigned>(m)));
}

}  // namespace

// Repeatedly merges the two rarest groups, each merge making the codes of their members one bit
// longer, then limits the lengths and numbers the codes. With counts of 5 for category 0 and 2 for
// category 1, the reserved symbol joins 1 first and both then join 0: lengths 1, 2 and 2. Without
// the reserved symbol, the codes are 0 and 10, and 11 stays unused.
HuffmanTable build_huffman_table(const std::array<uint32_t, kLjpegCategories>& counts) {
    std::array<uint64_t, kSymbols> freq{};
    for (size_t s = 0; s < kLjpegCategories; ++s) freq[s] = counts[s];
    // Also guarantees a second live symbol when a single category occurs, so that one still gets a
    // 1-bit code.
    freq[kReserved] = 1;

    // Groups as chains: next[s] is the symbol after s in its group, -1 at the end.
    std::array<int, kSymbols> next;
    next.fill(-1);
    std::array<unsigned, kSymbols> size{};

    for (;;) {
        // The live symbols by count, smallest first; on equal counts the larger symbol first.
        std::array<int, kSymbols> live{};
        size_t n = 0;
        for (size_t s = 0; s < kSymbols; ++s) {
            if (freq[s] == 0) continue;
            size_t j = n++;
            while (j > 0) {
                int p = live[j - 1];
                // Insertion sort; the tie rule makes the result depend on the counts alone and
                // brings the reserved symbol to the front among counts of 1.
                bool after = freq[p] < freq[s] || (freq[p] == freq[s] && size_t(p) > s);
                if (after) break;
                live[j] = p;
                --j;
            }
            live[j] = int(s);
        }
        if (n < 2) break;
        int a = live[0];
        int b = live[1];
        // The merged group lives on under symbol b; a count of 0 takes a out of later rounds.
        freq[b] += freq[a];
        freq[a] = 0;
        int tail = b;
        while (next[tail] >= 0) tail = next[tail];
        next[tail] = a;
        for (int s = b; s >= 0; s = next[s]) ++size[s];
    }

    // 18 symbols can need at most 17 bits, so the lengths fit.
    std::array<int, 33> bits{};
    for (size_t s = 0; s < kSymbols; ++s)
        if (size[s] > 0) ++bits[size[s]];

    // Lengths above 16 are folded into shorter ones.
    for (int i = 32; i > 16; --i) {
        while (bits[i] > 0) {
            // Two codes of length i share a prefix. One takes that prefix, at length i - 1; the
            // other pairs up with a code of length j, which becomes two codes of length j + 1. The
            // number of codes and the code space they fill stay the same.
            int j = i - 2;
            while (j > 0 && bits[j] == 0) --j;
            QUIRN_ASSERT(j > 0, "huffman length limiting found no shorter code");
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    // Takes out the reserved symbol's place: the last code of the greatest length, which would be
    // all 1-bits.
    for (int i = 16; i > 0; --i) {
        if (bits[i] > 0) {
            --bits[i];
            break;
        }
    }

    HuffmanTable t;
    for (int i = 1; i <= 16; ++i) t.bits[i - 1] = static_cast<uint8_t>(bits[i]);
    // Ordered by the lengths before limiting. Folding changed just the number of codes per length,
    // so the more frequent categories still come first and get the shorter codes.
    for (unsigned len = 1; len <= 32; ++len)
        for (size_t s = 0; s < kLjpegCategories; ++s)
            if (size[s] == len) t.huffval.push_back(static_cast<uint8_t>(s));

    // Codes of one length are consecutive; moving on to the next length appends a 0-bit. The
    // decoder repeats this numbering from `bits` and `huffval`, so both must stay in step.
    uint32_t code = 0;
    size_t k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < bits[len]; ++i) {
            QUIRN_ASSERT(k < t.huffval.size(), "huffman table has more codes than symbols");
            uint8_t s = t.huffval[k++];
            t.code[s] = static_cast<uint16_t>(code);
            t.length[s] = static_cast<uint8_t>(len);
            ++code;
        }
        code <<= 1;
    }
    QUIRN_ASSERT(k == t.huffval.size(), "huffman table has fewer codes than symbols");
    return t;
}

namespace {

// JPEG segments are big-endian, unlike the directory entries.
inline void put16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Forms the differences of predictor 1 in stream order and counts their categories.
template <size_t N>
void differences(const uint16_t* x, size_t width, size_t height, size_t comps, int16_t* d,
                 std::array<uint32_t, kLjpegCategories>* counts) {
    // N fixes the component count at compile time for the inner loops; N = 0 takes it from
    // `comps`.
    const size_t n = N ? N : comps;
    const size_t row = width * n;
    for (size_t y = 0; y < height; ++y) {
        const uint16_t* r = x + y * row;
        int16_t* o = d + y * row;
        for (size_t c = 0; c < n; ++c) {
            // A row's first pixel is predicted from the pixel above it, and the very first from
            // half the 16-bit range.
            uint16_t pred = y == 0 ? uint16_t(32768) : (r - row)[c];
            // Wraps modulo 65536, which the decoder undoes: 65535 after 0 is sent as -1.
            int16_t v = static_cast<int16_t>(static_cast<uint16_t>(r[c] - pred));
            o[c] = v;
            ++counts[c][category_of(v)];
        }
        for (size_t i = n; i < row; i += n) {
            for (size_t c = 0; c < n; ++c) {
                int16_t v = static_cast<int16_t>(static_cast<uint16_t>(r[i + c] - r[i + c - n]));
                o[i + c] = v;
                ++counts[c][category_of(v)];
            }
        }
    }
}

// Gathers bits most significant first into bytes, stuffing a 0x00 after every 0xFF.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out), pos_(out.size()) {}

    // Room for `bytes` more output bytes without further checks.
    void reserve(size_t bytes) {
        // Grows by at least half the present size, so that reserving row by row does not copy the
        // output each time. The 16 spare bytes also take what finish() writes.
        if (out_.size() - pos_ < bytes + 16) out_.resize(pos_ + std::max(bytes + 16, out_.size() / 2));
    }

    // Adds up to 32 bits.
    inline void put(uint32_t bits, unsigned count) {
        // Fewer than 32 bits are pending on entry, so 32 more fit into the accumulator. `bits`
        // must have nothing set above `count`, or it would alter bits already pending.
        acc_ = (acc_ << count) | bits;
        n_ += count;
        if (n_ >= 32) {
            n_ -= 32;
            uint32_t w = static_cast<uint32_t>(acc_ >> n_);
            uint32_t inv = ~w;
            // Zero exactly when no byte of w is 0xFF, so the four bytes can go out without
            // stuffing.
            if (((inv - 0x01010101u) & ~inv & 0x80808080u) == 0) {
                uint8_t* p = out_.data() + pos_;
                p[0] = uint8_t(w >> 24);
                p[1] = uint8_t(w >> 16);
                p[2] = uint8_t(w >> 8);
                p[3] = uint8_t(w);
                pos_ += 4;
            } else {
                byte(uint8_t(w >> 24));
                byte(uint8_t(w >> 16));
                byte(uint8_t(w >> 8));
                byte(uint8_t(w));
            }
        }
    }

    // Fills the last byte with 1-bits and writes what is pending; returns the end.
    size_t finish() {
        unsigned rest = n_ % 8;
        if (rest) {
            // With 3 bits pending, five 1-bits complete the byte.
            unsigned fill = 8 - rest;
            acc_ = (acc_ << fill) | ((1u << fill) - 1);
            n_ += fill;
        }
        while (n_ >= 8) {
            n_ -= 8;
            byte(uint8_t(acc_ >> n_));
        }
        return pos_;
    }

private:
    inline void byte(uint8_t b) {
        out_[pos_++] = b;
        if (b == 0xFF) out_[pos_++] = 0;
    }

    std::vector<uint8_t>& out_;
    size_t pos_;
    // The low n_ bits are pending; those above are already written and get shifted out.
    uint64_t acc_ = 0;
    unsigned n_ = 0;
};

// A category's code with room for its extra bits, the mask of those bits and the
// length of both together.
struct CodeWord {
    uint32_t base;
    uint32_t mask;
    uint32_t length;
};

template <size_t N>
void entropy_code(const int16_t* d, size_t width, size_t height, size_t comps,
                  const std::array<CodeWord, kLjpegCategories>* tables, BitWriter& w) {
    const size_t n = N ? N : comps;
    const size_t row = width * n;
    for (size_t y = 0; y < height; ++y) {
        // At most 31 bits per sample, doubled by stuffing in the worst case.
        w.reserve(row * 8);
        const int16_t* r = d + y * row;
        for (size_t i = 0; i < row; i += n) {
            for (size_t c = 0; c < n; ++c) {
                int v = r[i + c];
                const CodeWord cw = tables[c][category_of(static_cast<int16_t>(v))];
                // Negative differences send the low bits of v - 1.
                w.put(cw.base | (static_cast<uint32_t>(v + (v >> 31)) & cw.mask), cw.length);
            }
        }
    }
}

}  // namespace

std::vector<uint8_t> encode_tile(std::span<const uint16_t> codes, size_t width, size_t height,
                                 size_t components) {
    QUIRN_ASSERT(components >= 1 && components <= 4, "a lossless JPEG tile has 1 to 4 components");
    QUIRN_ASSERT(width >= 1 && width <= 65535 && height >= 1 && height <= 65535,
                 "a lossless JPEG tile is 1 to 65535 samples wide and high");
    const size_t total = width * height * components;
    QUIRN_ASSERT(codes.size() >= total, "a tile holds fewer codes than its size");

    // Left uninitialised, as differences() writes every element.
    std::unique_ptr<int16_t[]> diffs(new int16_t[total]);
    std::array<std::array<uint32_t, kLjpegCategories>, 4> counts{};
    if (components == 3)
        differences<3>(codes.data(), width, height, 3, diffs.get(), counts.data());
    else if (components == 1)
        differences<1>(codes.data(), width, height, 1, diffs.get(), counts.data());
    else
        differences<0>(codes.data(), width, height, components, diffs.get(), counts.data());

    std::vector<uint8_t> out;
    out.reserve(total * 2 + 256);
    out.push_back(0xFF);
    out.push_back(0xD8);

    std::array<std::array<CodeWord, kLjpegCategories>, 4> tables{};
    for (size_t c = 0; c < components; ++c) {
        HuffmanTable t = build_huffman_table(counts[c]);
        out.push_back(0xFF);
        out.push_back(0xC4);
        // 2 bytes of length, 1 of table number and 16 of code counts, then the categories.
        put16(out, 19 + t.huffval.size());
        out.push_back(static_cast<uint8_t>(c));
        out.insert(out.end(), t.bits.begin(), t.bits.end());
        out.insert(out.end(), t.huffval.begin(), t.huffval.end());
        for (size_t s = 0; s < kLjpegCategories; ++s) {
            uint32_t extra = s < 16 ? uint32_t(s) : 0;  // category 16 has no extra bits
            // The code is shifted up in advance so that the extra bits can simply be OR-ed in:
            // code 10 for category 3 gives base 10000, mask 111 and length 5.
            tables[c][s] = {uint32_t(t.code[s]) << extra, (1u << extra) - 1, t.length[s] + extra};
        }
    }

    out.push_back(0xFF);
    out.push_back(0xC3);
    put16(out, 8 + 3 * components);
    out.push_back(16);
    put16(out, height);
    put16(out, width);
    out.push_back(static_cast<uint8_t>(components));
    for (size_t c = 0; c < components; ++c) {
        out.push_back(static_cast<uint8_t>(c));
        // Sampling factors 1 x 1: no component is subsampled.
        out.push_back(0x11);
        out.push_back(0);
    }

    out.push_back(0xFF);
    out.push_back(0xDA);
    put16(out, 6 + 2 * components);
    out.push_back(static_cast<uint8_t>(components));
    for (size_t c = 0; c < components; ++c) {
        out.push_back(static_cast<uint8_t>(c));
        // The high four bits choose the table, so each component uses the one written under its
        // own number.
        out.push_back(static_cast<uint8_t>(c * 16));
    }
    out.push_back(1);  // predictor 1
    out.push_back(0);
    out.push_back(0);

    // Starts at the present end of `out`, so the headers must be complete by now.
    BitWriter w(out);
    if (components == 3)
        entropy_code<3>(diffs.get(), width, height, 3, tables.data(), w);
    else if (components == 1)
        entropy_code<1>(diffs.get(), width, height, 1, tables.data(), w);
    else
        entropy_code<0>(diffs.get(), width, height, components, tables.data(), w);
    size_t end = w.finish();
    // Cuts off the reserved room that was not used, before the end marker is appended.
    out.resize(end);
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace quirn
