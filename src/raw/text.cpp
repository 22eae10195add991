/*
 * Cleans text bytes and cuts the maker's name off a model text. clean_text sends the bytes through
 * lossy_utf8 before trimming, because decode_at reads the following bytes of a character without
 * checking that they exist. Trimming moves in from both ends by whole characters and copies what
 * is left.
 */
#include "raw/text.hpp"

#include "base/format.hpp"

namespace quirn {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the character starting at byte i of valid UTF-8; sets len.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for ASCII without this
    // cast.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) { len = 1; return c; }
    if (c < 0xE0) { len = 2; return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); }
    if (c < 0xF0) { len = 3; return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); }
    len = 4;
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string trim_unicode(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len = 1;
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte: for U+3000, stored as E3 80 80,
        // start moves from the last 80 to E3 and all three bytes go together.
        size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        size_t len = 1;
        if (!is_white_space(decode_at(s, start, len))) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string clean_text(std::string_view bytes) { return trim_unicode(lossy_utf8(bytes)); }

std::string model_name(const std::string& make, const std::string& unique_model,
                       const std::string& library_model) {
    if (!make.empty() && unique_model.size() >= make.size()) {
        bool same = true;
        for (size_t i = 0; i < make.size() && same; ++i)
            same = ascii_lower(make[i]) == ascii_lower(unique_model[i]);
        // Make "Abc" with unique model "ABC X1" gives "X1".
        if (same) return trim_unicode(std::string_view(unique_model).substr(make.size()));
    }
    return library_model;
}

}  // namespace quirn
