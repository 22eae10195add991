// A plain lossless-JPEG decoder for the tests, written from T.81 alone and slow on
// purpose: every code is matched bit by bit against the table's code list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quirn::test {

// Fields are filled as the segments are read, so after a failure those parsed before it still hold
// their values. Check error before relying on samples, which may be partly zero.
struct DecodedStream {
    size_t width = 0, height = 0, components = 0, precision = 0, predictor = 0;
    std::vector<uint16_t> samples;     // interleaved
    std::vector<uint8_t> table_of;     // DC table of each component (from SOS)
    std::map<int, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> tables;  // bits, huffval
    std::vector<uint8_t> markers;      // second byte of every marker, in order
    std::string error;                 // empty when decoding succeeded
};

// Reads the header segments up to SOS, expands the Huffman tables into code lists, then decodes
// sample by sample and checks the tail. Broken structure is reported through error, while reads
// through at() beyond the end throw.
inline DecodedStream reference_decode(const std::vector<uint8_t>& s) {
    DecodedStream d;
    size_t p = 0;
    auto u16 = [&](size_t at) { return size_t(s.at(at)) << 8 | s.at(at + 1); };
    auto fail = [&](std::string why) {
        d.error = std::move(why);
        return d;
    };
    if (s.size() < 4 || s[0] != 0xFF || s[1] != 0xD8) return fail("no SOI");
    d.markers.push_back(0xD8);
    p = 2;
    for (;;) {
        if (p + 4 > s.size() || s[p] != 0xFF) return fail("marker expected");
        uint8_t m = s[p + 1];
        d.markers.push_back(m);
        size_t len = u16(p + 2);
        // The length counts its own two bytes but not the marker. A DHT of length 20 thus has 18
        // bytes of body and ends at p + 22.
        size_t body = p + 4, end = p + 2 + len;
        if (m == 0xC4) {
            size_t q = body;
            // One DHT segment may carry several tables back to back, so reading goes on until its
            // end.
            while (q < end) {
                int dest = s.at(q++);
                std::vector<uint8_t> bits(s.begin() + q, s.begin() + q + 16);
                q += 16;
                size_t n = 0;
                for (auto b : bits) n += b;
                std::vector<uint8_t> vals(s.begin() + q, s.begin() + q + n);
                q += n;
                d.tables[dest] = {bits, vals};
            }
        } else if (m == 0xC3) {
            d.precision = s.at(body);
            d.height = u16(body + 1);
            d.width = u16(body + 3);
            d.components = s.at(body + 5);
        } else if (m == 0xDA) {
            size_t ns = s.at(body);
            // Each component has two bytes, its id and its table numbers. The DC table is the high
            // half, so 0x10 means table 1.
            for (size_t i = 0; i < ns; ++i) d.table_of.push_back(s.at(body + 2 + 2 * i) >> 4);
            d.predictor = s.at(body + 1 + 2 * ns);
            // The entropy-coded data begins right after this segment and has no length of its own.
            p = end;
            break;
        }
        p = end;
    }
    if (d.predictor != 1) return fail("predictor is not 1");

    // Code lists per table (T.81 Annex C).
    struct Code {
        uint32_t code;
        int length;
        int symbol;
    };
    std::map<int, std::vector<Code>> codes;
    for (auto& [dest, t] : d.tables) {
        // Codes of one length count upward, and moving to the next length appends a 0. One code
        // each of lengths 1 and 2 gives 0, then 1 shifted to 10.
        uint32_t code = 0;
        size_t k = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < t.first[len - 1]; ++i) codes[dest].push_back({code++, len, t.second.at(k++)});
            code <<= 1;
        }
    }

    size_t bitpos = 0;  // bits consumed of the current byte
    bool ended = false;
    // Between calls, p stays on the byte that holds the next bit. After a full 0xFF the stuffed
    // 0x00 is skipped; with any other byte there the data counts as ended, even though the bit
    // just read was good.
    auto next_bit = [&]() -> int {
        if (p >= s.size()) {
            ended = true;
            return 1;
        }
        int b = (s[p] >> (7 - bitpos)) & 1;
        if (++bitpos == 8) {
            bitpos = 0;
            if (s[p] == 0xFF) {
                if (p + 1 >= s.size() || s[p + 1] != 0x00) {
                    ended = true;
                    return b;
                }
                p += 2;
            } else {
                ++p;
            }
        }
        return b;
    };

    const size_t n = d.components, row = d.width * n;
    d.samples.assign(d.width * d.height * n, 0);
    for (size_t i = 0; i < d.samples.size(); ++i) {
        size_t c = i % n, x = (i % row) / n, y = i / row;
        const auto& list = codes[d.table_of.at(c)];
        uint32_t code = 0;
        int len = 0, sym = -1;
        while (sym < 0) {
            code = code << 1 | next_bit();
            ++len;
            if (len > 16) return fail("no code matches");
            // The length must match as well as the value, because 0 and 00 are the same number.
            for (auto& e : list)
                if (e.length == len && e.code == code) sym = e.symbol;
        }
        int diff = 0;
        if (sym == 16) {
            diff = -32768;
        } else if (sym > 0) {
            int v = 0;
            for (int k = 0; k < sym; ++k) v = v << 1 | next_bit();
            // The upper half of the range is positive, the lower half negative. With three bits,
            // 101 is 5 and stays 5, while 010 is 2 and becomes 2 - 8 + 1 = -5.
            diff = v >= (1 << (sym - 1)) ? v : v - (1 << sym) + 1;
        }
        if (ended) return fail("data ends early");
        int pred;
        // The very first sample is predicted as half the range, the rest of the first row from the
        // left, and the first column from above.
        if (x == 0 && y == 0) pred = 1 << (d.precision - 1);
        else if (y == 0) pred = d.samples[i - n];
        else if (x == 0) pred = d.samples[i - row];
        else pred = d.samples[i - n];
        // The cast wraps modulo 65536, so category 16 works in both directions: 32768 - 32768 is
        // 0, and 0 - 32768 becomes 32768 again.
        d.samples[i] = static_cast<uint16_t>(pred + diff);
    }
    // What follows the data: fill bits of 1 and then EOI.
    if (bitpos != 0) {
        for (size_t k = bitpos; k < 8; ++k)
            if (((s[p] >> (7 - k)) & 1) == 0) return fail("fill bits are not 1");
        // A last byte filled up to 0xFF is stuffed as well, so its 0x00 has to be stepped over
        // before EOI.
        p += s[p] == 0xFF ? 2 : 1;
    }
    if (p + 2 != s.size() || s[p] != 0xFF || s[p + 1] != 0xD9) return fail("no EOI right after the data");
    d.markers.push_back(0xD9);
    return d;
}

}  // namespace quirn::test
