/*
 * Tests the Huffman table builder and the lossless-JPEG tile encoder. Tables are compared as text
 * codes and tiles partly as exact bytes worked out by hand. Larger tiles go through the
 * independent reference decoder and must come back unchanged, so a mistake shared by the encoder
 * and the expected bytes would still show. The helpers between the tests build inputs or take
 * streams apart, and the noise tile is also checked for covering all the difference categories.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "dng/ljpeg.hpp"
#include "ljpeg_reference.hpp"

using namespace quirn;
using quirn::test::reference_decode;

namespace {

// Categories that are not listed keep the count 0 and so should get no code.
std::array<uint32_t, kLjpegCategories> counts_of(std::initializer_list<std::pair<int, uint32_t>> l) {
    std::array<uint32_t, kLjpegCategories> c{};
    for (auto [s, n] : l) c[s] = n;
    return c;
}

// Writes the code from its highest bit down, as it goes into the stream, so leading zeros show:
// code 1 of length 2 is "01". A symbol of length 0 gives an empty string.
std::string code_text(const HuffmanTable& t, int s) {
    std::string r;
    for (int i = t.length[s] - 1; i >= 0; --i) r += ((t.code[s] >> i) & 1) ? '1' : '0';
    return r;
}

std::vector<uint8_t> bits_of(const HuffmanTable& t) { return {t.bits.begin(), t.bits.end()}; }

// The stream of a tile after the three or five header segments.
std::vector<uint8_t> data_of(const std::vector<uint8_t>& s) {
    // Starts behind SOI and hops from segment to segment by length, including SOS itself. The
    // result leaves out the two bytes of EOI but keeps stuffed zeros, so expected data must
    // contain them. The walk checks nothing and relies on a well-formed stream.
    size_t p = 2;
    for (;;) {
        uint8_t m = s[p + 1];
        size_t len = size_t(s[p + 2]) << 8 | s[p + 3];
        p += 2 + len;
        if (m == 0xDA) break;
    }
    return {s.begin() + p, s.end() - 2};
}

}  // namespace

TEST(HuffmanTable, WorkedExampleOfThreeEqualCounts) {
    HuffmanTable t = build_huffman_table(counts_of({{0, 1}, {1, 1}, {2, 1}}));
    std::vector<uint8_t> bits(16, 0);
    // Index 1 counts the codes of length 2. Three symbols would fit in lengths 1, 2 and 2, but a
    // reserved fourth one takes part in the merging and uses up "11", so all three get two bits.
    bits[1] = 3;
    EXPECT_EQ(bits_of(t), bits);
    EXPECT_EQ(t.huffval, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(code_text(t, 0), "00");
    EXPECT_EQ(code_text(t, 1), "01");
    EXPECT_EQ(code_text(t, 2), "10");
    // Length 0 marks a category that has no code.
    EXPECT_EQ(t.length[3], 0);
}

struct TableCase {
    const char* name;
    std::array<uint32_t, kLjpegCategories> counts;
    std::vector<uint8_t> huffval;
    std::vector<std::string> codes;  // of huffval, in order
};

TEST(HuffmanTable, Cases) {
    // In the skewed case the reserved symbol with count 1 joins 12, their 13 joins 25, 38 joins
    // 50, and 88 joins 100. This gives lengths 1, 2, 3 and 4, with "1111" left for the reserved
    // symbol. In the tie, 5 is merged before 4 and so ends up one bit longer.
    const TableCase cases[] = {
        // One symbol: it and the reserved one share length 1; the reserved "1" is dropped.
        {"only zero", counts_of({{0, 1000}}), {0}, {"0"}},
        {"only sixteen", counts_of({{16, 5}}), {16}, {"0"}},
        // 17 and 16 merge first (ties: larger symbol first), then 0 joins them.
        {"zero and sixteen", counts_of({{0, 1}, {16, 1}}), {0, 16}, {"0", "10"}},
        // Frequent symbols get short codes; equal code sizes list the smaller symbol first.
        {"skewed", counts_of({{0, 100}, {1, 50}, {2, 25}, {3, 12}}), {0, 1, 2, 3}, {"0", "10", "110", "1110"}},
        {"tie in the middle", counts_of({{4, 10}, {5, 10}, {6, 30}}), {6, 4, 5}, {"0", "10", "110"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HuffmanTable t = build_huffman_table(c.counts);
        EXPECT_EQ(t.huffval, c.huffval);
        std::vector<std::string> got;
        for (auto s : t.huffval) got.push_back(code_text(t, s));
        EXPECT_EQ(got, c.codes);
    }
}

TEST(HuffmanTable, LongCodesAreLimitedTo16Bits) {
    // Fibonacci counts drive the unlimited code lengths up to 17.
    std::array<uint32_t, kLjpegCategories> counts{};
    uint32_t a = 1, b = 1;
    // The counts are filled from the back: category 16 and 15 get 1, 14 gets 2, and category 0
    // gets the largest, 1597. Each merge then only just outweighs the next count, which makes the
    // tree as deep as it can be.
    for (size_t s = 0; s < kLjpegCategories; ++s) {
        counts[kLjpegCategories - 1 - s] = a;
        uint32_t n = a + b;
        a = b;
        b = n;
    }
    HuffmanTable t = build_huffman_table(counts);
    ASSERT_EQ(t.huffval.size(), kLjpegCategories);
    size_t listed = 0;
    double kraft = 0;
    for (int len = 1; len <= 16; ++len) {
        listed += t.bits[len - 1];
        // A code of length n takes up 2^-n of the code space. A sum of exactly 1 would mean that
        // the all-ones code had been given away.
        kraft += t.bits[len - 1] * std::ldexp(1.0, -len);
    }
    EXPECT_EQ(listed, kLjpegCategories);
    EXPECT_GT(t.bits[15], 0);  // the limit is reached
    EXPECT_LT(kraft, 1.0);     // room left for the reserved code
    for (size_t s = 0; s < kLjpegCategories; ++s) {
        ASSERT_GE(t.length[s], 1);
        ASSERT_LE(t.length[s], 16);
        // A code of all ones could not be told from the 1-bits that fill the last byte.
        EXPECT_NE(t.code[s], (1u << t.length[s]) - 1) << "all-ones code for " << s;
        for (size_t o = 0; o < s; ++o) {
            int l = std::min(t.length[s], t.length[o]);
            // Cuts the longer code to the length of the shorter. Equal results would mean that one
            // begins with the other and the stream could not be decoded uniquely.
            EXPECT_NE(t.code[s] >> (t.length[s] - l), t.code[o] >> (t.length[o] - l)) << s << " and " << o;
        }
    }
    // The most frequent category keeps the shortest code.
    EXPECT_EQ(t.length[0], 1);
}

TEST(EncodeTile, ConstantMidTileIsOneZeroBitPerSample) {
    for (size_t n : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(n);
        // 32768 is also the prediction for the first sample, so all differences are 0. Each takes
        // the one-bit code "0", and 262144 samples make 32768 zero bytes for each component.
        std::vector<uint16_t> codes(512 * 512 * n, 32768);
        auto s = encode_tile(codes, 512, 512, n);
        std::vector<uint8_t> head = {0xFF, 0xD8};
        for (size_t c = 0; c < n; ++c) {
            // The length 20 is 2 for itself, 1 for the table number, 16 for the counts and 1 for
            // the single symbol. The final 1 here is the first count: one code of length 1.
            std::vector<uint8_t> dht = {0xFF, 0xC4, 0x00, 20, uint8_t(c), 1};
            dht.resize(dht.size() + 15, 0);
            dht.push_back(0);  // HUFFVAL: category 0
            head.insert(head.end(), dht.begin(), dht.end());
        }
        // The length is 8 + 3n, so 11 or 17. After the precision of 16 come height and width, both
        // 0x0200 = 512.
        std::vector<uint8_t> sof = {0xFF, 0xC3, 0x00, uint8_t(8 + 3 * n), 16, 0x02, 0x00, 0x02, 0x00, uint8_t(n)};
        for (size_t c = 0; c < n; ++c) sof.insert(sof.end(), {uint8_t(c), 0x11, 0});
        head.insert(head.end(), sof.begin(), sof.end());
        std::vector<uint8_t> sos = {0xFF, 0xDA, 0x00, uint8_t(6 + 2 * n), uint8_t(n)};
        // Each component uses its own table, named in the high half of the second byte: component
        // 2 has 0x20.
        for (size_t c = 0; c < n; ++c) sos.insert(sos.end(), {uint8_t(c), uint8_t(c * 16)});
        sos.insert(sos.end(), {1, 0, 0});
        head.insert(head.end(), sos.begin(), sos.end());

        // Compared first and fatally, because the comparison below reads head.size() bytes from s.
        ASSERT_EQ(s.size(), head.size() + 32768 * n + 2);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), s.begin()));
        auto data = data_of(s);
        EXPECT_EQ(data, std::vector<uint8_t>(32768 * n, 0));
        EXPECT_EQ(s[s.size() - 2], 0xFF);
        EXPECT_EQ(s[s.size() - 1], 0xD9);
    }
}

struct StreamCase {
    const char* name;
    std::vector<uint16_t> codes;  // one component, one row
    std::vector<uint8_t> data;    // entropy-coded bytes
};

// Each row is one line of samples, so after the first sample the prediction is the left neighbour.
// The data is checked against bytes worked out by hand and then decoded, which also covers the
// tables chosen for it.
TEST(EncodeTile, ExactBits) {
    const StreamCase cases[] = {
        // -31744 is category 15; its extra bits are the low 15 of -31745 (1023):
        // code "0", then 000001111111111; the full byte 0xFF is stuffed.
        {"first sample 1024", {1024}, {0x03, 0xFF, 0x00}},
        // 0 after 32768 differs by exactly 32768: category 16, no extra bits ("0", "10").
        {"category 16", {32768, 0}, {0x5F}},
        // "0" and seven 1-bits fill the byte exactly: no fill byte.
        {"ends on a byte", {32768 + 127}, {0x7F}},
        // "0" and eight 1-bits: the last byte is filled with 1-bits to 0xFF and stuffed.
        {"filled last byte 0xFF", {32768 + 255}, {0x7F, 0xFF, 0x00}},
        // +1 gives the extra bit 1, -1 the bit 0 (category 1, code "0"): 01 00 01 + fill 11.
        {"signs of category 1", {32769, 32768, 32769}, {0x47}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = encode_tile(c.codes, c.codes.size(), 1, 1);
        EXPECT_EQ(data_of(s), c.data);
        auto d = reference_decode(s);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.samples, c.codes);
    }
}

TEST(EncodeTile, HeadersOfOneAndThreeComponents) {
    for (size_t n : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(n);
        std::vector<uint16_t> codes(7 * 5 * n);
        // The step of 977 varies the samples, and with three components the values pass 65535 and
        // wrap.
        for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint16_t(i * 977);
        auto d = reference_decode(encode_tile(codes, 7, 5, n));
        ASSERT_EQ(d.error, "");
        std::vector<uint8_t> markers = {0xD8};
        for (size_t c = 0; c < n; ++c) markers.push_back(0xC4);
        markers.insert(markers.end(), {0xC3, 0xDA, 0xD9});
        EXPECT_EQ(d.markers, markers);
        EXPECT_EQ(d.width, 7u);
        EXPECT_EQ(d.height, 5u);
        EXPECT_EQ(d.components, n);
        EXPECT_EQ(d.precision, 16u);
        EXPECT_EQ(d.tables.size(), n);
        for (size_t c = 0; c < n; ++c) EXPECT_EQ(d.table_of[c], c);
        EXPECT_EQ(d.samples, codes);
    }
    auto s1 = encode_tile(std::vector<uint16_t>(4, 1), 2, 2, 1);
    auto s3 = encode_tile(std::vector<uint16_t>(12, 1), 2, 2, 3);
    // Finds the first 0xFF followed by the wanted byte. Headers come before the data, so a match
    // in the data cannot hide the header segment looked for here.
    auto find = [](const std::vector<uint8_t>& s, uint8_t m) {
        for (size_t i = 0; i + 1 < s.size(); ++i)
            if (s[i] == 0xFF && s[i + 1] == m) return i;
        return s.size();
    };
    size_t f1 = find(s1, 0xC3), f3 = find(s3, 0xC3);
    // Offset 3 from the marker is the low byte of the segment length: 8 + 3 for one component, 8 +
    // 9 for three.
    EXPECT_EQ(s1[f1 + 3], 11);
    EXPECT_EQ(s3[f3 + 3], 17);
    size_t o1 = find(s1, 0xDA), o3 = find(s3, 0xDA);
    EXPECT_EQ(std::vector<uint8_t>(s1.begin() + o1 + 2, s1.begin() + o1 + 10),
              (std::vector<uint8_t>{0, 8, 1, 0, 0x00, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(s3.begin() + o3 + 2, s3.begin() + o3 + 14),
              (std::vector<uint8_t>{0, 12, 3, 0, 0x00, 1, 0x10, 2, 0x20, 1, 0, 0}));
}

namespace {

// The largest value is 1024 + 61 * 511 + 37 * 511 + 10000 = 61102, so nothing wraps. The
// differences are 61 along a row and 37 down the first column.
std::vector<uint16_t> ramp_tile(size_t n) {
    std::vector<uint16_t> v(512 * 512 * n);
    for (size_t y = 0; y < 512; ++y)
        for (size_t x = 0; x < 512; ++x)
            for (size_t c = 0; c < n; ++c) v[(y * 512 + x) * n + c] = uint16_t(1024 + 61 * x + 37 * y + 5000 * c);
    return v;
}

// Random codes from a mix of spreads, so every category 0..16 occurs in every component.
std::vector<uint16_t> noise_tile(size_t n, unsigned seed) {
    // A fixed seed makes the tile the same in each run, which the check for all categories depends
    // on.
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(512 * 512 * n);
    for (size_t i = 0; i < v.size(); ++i) {
        size_t x = (i / n) % 512;
        // The spread changes every 8 columns and runs through 0 to 16, starting again after 136
        // columns.
        int spread = int((x / 8) % 17);
        uint32_t r = rng();
        int prev = i >= n ? v[i - n] : 32768;
        // A spread of 4 gives differences from -8 to 7. Spread 16 is exactly 32768, since random
        // values would seldom hit the one difference that needs category 16.
        int delta = spread == 16 ? 32768 : int(r & ((1u << spread) - 1)) - (spread ? int(1u << (spread - 1)) : 0);
        v[i] = uint16_t(prev + delta);
    }
    return v;
}

std::set<int> categories_of(const std::vector<uint16_t>& v, size_t n, size_t c) {
    std::set<int> cats;
    for (size_t y = 0; y < 512; ++y)
        for (size_t x = 0; x < 512; ++x) {
            size_t i = (y * 512 + x) * n + c;
            // Has to predict as the codec does, from the left and in the first column from above.
            // The noise generator instead continues from the end of the previous row, so
            // differences in the first column can be of any size.
            int pred = x > 0 ? v[i - n] : (y > 0 ? v[i - 512 * n] : 32768);
            // Brings the difference into -32768 to 32767, so +32768 and -32768 are the same. As an
            // int, the absolute value of -32768 is 32768, whose 16 bits give category 16; a
            // difference of 5 gives 3.
            int d = int16_t(uint16_t(v[i] - pred));
            int m = std::abs(d), k = 0;
            while (m) {
                ++k;
                m >>= 1;
            }
            cats.insert(k);
        }
    return cats;
}

}  // namespace

TEST(EncodeTile, RoundTripsThroughAPlainDecoder) {
    for (size_t n : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(n);
        std::vector<std::pair<const char*, std::vector<uint16_t>>> tiles = {
            {"constant", std::vector<uint16_t>(512 * 512 * n, 1024)},
            {"ramp", ramp_tile(n)},
            {"noise", noise_tile(n, 7)},
        };
        for (auto& [name, codes] : tiles) {
            SCOPED_TRACE(name);
            auto d = reference_decode(encode_tile(codes, 512, 512, n));
            ASSERT_EQ(d.error, "");
            // Compared as a plain bool so that a failure does not try to print two large vectors.
            EXPECT_TRUE(d.samples == codes);
        }
        // Index 2 is the noise tile, so the order of the list above matters. Without all 17
        // categories the round trip would leave some codes untried.
        for (size_t c = 0; c < n; ++c) EXPECT_EQ(categories_of(tiles[2].second, n, c).size(), 17u);
    }
}

TEST(EncodeTile, UsesOnlyTheGivenCodes) {
    // A longer list is allowed; only the first width * height * components count.
    std::vector<uint16_t> codes = {5, 6, 7, 8, 9, 10};
    auto d = reference_decode(encode_tile(codes, 2, 2, 1));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.samples, (std::vector<uint16_t>{5, 6, 7, 8}));
}

// Ten codes cannot fill 16 samples. The call is expected to end the process, so googletest runs it
// in a child process and matches the text against its stderr. The DeathTest suffix makes it run
// before the other tests.
TEST(EncodeTileDeathTest, TooFewCodesIsAFault) {
    std::vector<uint16_t> codes(10);
    EXPECT_DEATH(encode_tile(codes, 4, 4, 1), "fewer codes");
}
