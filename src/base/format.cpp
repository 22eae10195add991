/*
 * Turns floats, doubles and raw bytes into text, keeping no state between calls. The shortest
 * float forms share one route: shortest_digits splits the std::to_chars output into sign, digits
 * and exponent, and positional or the exponent branch of format_float lays them out again. The
 * double formats leave the digits to snprintf. Non-finite values have to branch off to special
 * before the digit split, which asserts that the text holds an 'e'.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/error.hpp"

namespace quirn {
namespace {

// The value is the digits with a point after the first one, times ten to the exponent: 512 is
// "512" with exponent 2, and 0.05 is "5" with exponent -2.
struct Digits {
    bool negative = false;
    std::string digits;  // significant digits, no leading zeros (just "0" for zero)
    int exponent = 0;    // decimal exponent of the first digit
};

Digits shortest_digits(float x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    QUIRN_ASSERT(res.ec == std::errc(), "float conversion failed");
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    Digits d;
    // Negative zero carries a sign too, so it comes out as "-0.0" or "-0".
    if (!s.empty() && s.front() == '-') {
        d.negative = true;
        s.remove_prefix(1);
    }
    size_t e = s.find('e');
    QUIRN_ASSERT(e != std::string_view::npos, "float conversion without exponent");
    for (char c : s.substr(0, e))
        if (c != '.') d.digits += c;
    std::string_view exp = s.substr(e + 1);
    // std::from_chars takes a minus sign but rejects a plus, which would leave the exponent at 0.
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
    return d;
}

std::string special(float x) {
    if (std::isnan(x)) return "NaN";
    return x < 0 ? "-inf" : "inf";
}

// Positional form of the digits: integer part and fraction (fraction empty when whole).
std::string positional(const Digits& d, bool force_fraction) {
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    std::string integer, fraction;
    if (d.exponent >= 0) {
        // The shortest digits have no trailing zeros, so digits left beyond the integer part mean
        // a value that is not whole.
        if (n > d.exponent + 1) {
            integer = d.digits.substr(0, d.exponent + 1);
            fraction = d.digits.substr(d.exponent + 1);
        } else {
            // Zeros fill the places up to the point: "5" with exponent 3 gets three and gives
            // 5000.
            integer = d.digits + std::string(d.exponent + 1 - n, '0');
        }
    } else {
        integer = "0";
        // "5" with exponent -2 gets one zero in front, giving 0.05.
        fraction = std::string(-d.exponent - 1, '0') + d.digits;
    }
    out.append(integer);
    if (!fraction.empty()) {
        out.push_back('.');
        out.append(fraction);
    } else if (force_fraction) {
        out.append(".0");
    }
    return out;
}

}  // namespace

std::string format_float(float x) {
    if (!std::isfinite(x)) return special(x);
    Digits d = shortest_digits(x);
    const float a = std::fabs(x);
    // Zero lies below the lower bound as well, so it is excluded by name and prints as 0.0.
    if (a != 0.0f && (a >= 1e16f || a < 1e-4f)) {
        std::string out;
        if (d.negative) out.push_back('-');
        out.push_back(d.digits[0]);
        if (d.digits.size() > 1) {
            out.push_back('.');
            out.append(d.digits, 1);
        }
        out.push_back('e');
        out.append(std::to_string(d.exponent));
        return out;
    }
    return positional(d, true);
}

std::string format_plain(float x) {
    if (!std::isfinite(x)) return special(x);
    return positional(shortest_digits(x), false);
}

std::string format_round0(double x) {
    // Only infinities and NaN get here, and both survive the narrowing to float.
    if (!std::isfinite(x)) return special(static_cast<float>(x));
    // The largest double has 309 integer digits, so sign and terminator still fit.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
}

std::string format_exp2(double x) {
    if (!std::isfinite(x)) return special(static_cast<float>(x));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2e", x);
    std::string s = buf;
    size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        neg = exp[0] == '-';
        exp.erase(0, 1);
    }
    // printf pads the exponent to two digits: "-04" has lost its sign by now and becomes "4",
    // while "00" has no other digit and becomes "0".
    size_t nz = exp.find_first_not_of('0');
    exp = nz == std::string::npos ? "0" : exp.substr(nz);
    if (exp == "0") neg = false;
    return mantissa + "e" + (neg ? "-" : "") + exp;
}

std::string format_list(std::span<const float> values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += format_float(values[i]);
    }
    return out + "]";
}

std::string format_percent(double share) {
    char buf[64];
    // Flooring keeps a share just under one from reading as 100.0%: 0.9997 gives 999.7, then 999,
    // then 99.9.
    std::snprintf(buf, sizeof buf, "%.1f%%", std::floor(share * 1000.0) / 10.0);
    return buf;
}

std::string lossy_utf8(std::string_view s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    // Plain char may be signed, which would make bytes from 0x80 up compare as negative.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (rejects overlong forms,
        // surrogates and values past U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Maximal subpart: a broken sequence is replaced once, up to the first bad byte.
        size_t k = 1;
        // Input that ends inside a sequence also stops here with k below len, so the cut-off tail
        // gets one replacement.
        for (; k < len && i + k < n; ++k) {
            unsigned char b = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;
        }
        // k is at least 1, so the loop advances, and the byte that broke the sequence is examined
        // afresh: E2 82 41 gives one replacement and then "A".
        i += k;
    }
    return out;
}

}  // namespace quirn
