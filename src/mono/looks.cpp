/*
 * Turns the text of a custom mix into normalised channel weights with a label, and maps filters to
 * their display names and labels. parse_mix splits the text at commas, and each piece goes through
 * trim and parse_float before the three numbers are checked together and divided by their sum.
 * Text that does not fit comes back as an Error with a message for the user.
 */
#include "mono/looks.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"

namespace quirn {

namespace {

// Both tables are indexed by the numeric value of Filter, so their order must follow the enum and
// match each other.
constexpr std::array<std::string_view, 6> names{"Neutral", "Yellow", "Orange",
                                                "Red",     "Green",  "Blue"};
constexpr std::array<std::string_view, 6> labels{"neutral", "yellow", "orange",
                                                 "red",     "green",  "blue"};

constexpr const char* three_numbers =
    "give three numbers for red, green and blue, such as 0.6,0.4,0";
constexpr const char* above_zero = "the three shares must add up to more than zero";

bool is_white_space(char32_t c) {
    // The Unicode White_Space property.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `len` bytes at `p`, or -1.
long decode(const unsigned char* p, size_t len) {
    if (len == 1) return p[0] < 0x80 ? p[0] : -1;
    // The bytes after the first must be continuation bytes (10xxxxxx).
    for (size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return -1;
    long c;
    if (len == 2 && (p[0] & 0xE0) == 0xC0)
        c = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    else if (len == 3 && (p[0] & 0xF0) == 0xE0)
        c = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    else
        return -1;  // the white space code points all fit in three bytes
    // Refuses overlong forms: the bytes C0 A0 would otherwise decode to 0x20 and be trimmed as a
    // space.
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800)) return -1;
    return c;
}

std::string_view trim(std::string_view s) {
    auto at_front = [&]() -> size_t {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        // The first length that decodes settles the matter. Malformed or longer sequences give 0,
        // which ends the trimming, as does empty text.
        for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            long c = decode(p, len);
            if (c >= 0) return is_white_space(static_cast<char32_t>(c)) ? len : 0;
        }
        return 0;
    };
    auto at_back = [&]() -> size_t {
        const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
        // Trying the shortest length first is sound from the back too, since a lone continuation
        // byte does not decode. For a no-break space, C2 A0, one byte fails and two succeed.
        for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            long c = decode(end - len, len);
            if (c >= 0) return is_white_space(static_cast<char32_t>(c)) ? len : 0;
        }
        return 0;
    };
    while (size_t n = at_front()) s.remove_prefix(n);
    while (size_t n = at_back()) s.remove_suffix(n);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_word(std::string_view s, std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Only the text is folded, so `word` must be given in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// A decimal 32-bit float: optional sign, digits with an optional point (at least one
// digit), optional exponent; or the words for infinity and NaN in any letter case.
std::optional<float> parse_float(std::string_view s) {
    // The sign is taken off here and put back at the end, because std::from_chars does not accept
    // a plus.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // The words for infinity and NaN count as numbers here; parse_mix turns them down with its
    // finite test.
    if (equals_word(s, "inf") || equals_word(s, "infinity"))
        return negative ? -INFINITY : INFINITY;
    if (equals_word(s, "nan")) return NAN;

    // The form is checked by hand first, so "1." and ".5" pass while "." does not.
    size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // Without this test from_chars would read "1e" as 1 and stop before the e.
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    float value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Past the float's range: the nearest float is infinity, or zero below it.
        double wide = 0;
        std::from_chars(s.data(), s.data() + s.size(), wide);
        value = std::fabs(wide) >= 1 ? INFINITY : 0.0f;
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Rounded to two decimals on the exact binary value, ties to the even digit.
std::string two_decimals(float x) {
    // The longest float takes 43 characters: a sign, 39 digits, the point and two decimals.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(x));
    return buf;
}

}  // namespace

// at() throws for a value outside the table instead of reading past it.
std::string_view filter_name(Filter f) { return names.at(static_cast<size_t>(f)); }

std::string_view filter_label(Filter f) { return labels.at(static_cast<size_t>(f)); }

std::optional<Filter> filter_from_label(std::string_view text) {
    for (Filter f : all_filters)
        if (filter_label(f) == text) return f;
    return std::nullopt;
}

Result<Mix> parse_mix(std::string_view text) {
    std::vector<float> numbers;
    size_t commas = 0;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string_view piece =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                               : comma - start);
        // A piece that is no number is dropped here and shows up as a missing number below.
        if (auto x = parse_float(trim(piece))) numbers.push_back(*x);
        if (comma == std::string_view::npos) break;
        ++commas;
        start = comma + 1;
    }
    // Both counts are needed: "1,,2,3" holds three numbers but three commas.
    if (numbers.size() != 3 || commas != 2) return Error(three_numbers);
    for (float x : numbers)
        if (!std::isfinite(x) || std::fabs(x) > 100.0f) return Error(three_numbers);

    const float r = numbers[0], g = numbers[1], b = numbers[2];
    const float sum = r + g + b;
    const float magnitude = std::fabs(r) + std::fabs(g) + std::fabs(b);
    // The sum must exceed a twentieth of the summed magnitudes. This refuses 0,0,0 and also
    // 1,-0.95,0, where 0.0975 is more than the sum 0.05. So the division below never meets zero,
    // and no weight grows beyond about 20 either way.
    if (0.05f * magnitude >= sum) return Error(above_zero);

    Mix mix;
    // 2,1,1 becomes 0.5, 0.25, 0.25, and 1,-0.5,0 becomes 2, -1, 0.
    mix.weights = {r / sum, g / sum, b / sum};
    // mix_entries recognises these looks by a label that starts with "mix", so the prefix must
    // stay.
    mix.label = "mix";
    for (float w : mix.weights) {
        mix.label += '_';
        mix.label += format_round0(w * 100.0f);
    }
    return mix;
}

std::string mix_label(const Mix& mix) {
    return fmt::format("{} (red {}, green {}, blue {})", mix.label,
                       two_decimals(mix.weights[0]), two_decimals(mix.weights[1]),
                       two_decimals(mix.weights[2]));
}

}  // namespace quirn
