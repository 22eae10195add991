// Number formats of the reports.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quirn {

// Shortest text that reads back as the same float, with at least one digit after the
// point (512.0, 2.1484375); exponent form when |x| >= 1e16 or 0 < |x| < 1e-4 (1e-5, 2.5e16).
std::string format_float(float x);

// Shortest text that reads back as the same float, never in exponent form, without a
// decimal point when whole (16383, 15871.5).
std::string format_plain(float x);

// Rounded to a whole number, a tie going to the even one (16105). Works on the exact value.
std::string format_round0(double x);

// Exponent form with two digits after the point: 1.23e-4, 5.00e-3, 0.00e0.
std::string format_exp2(double x);

// "[a, b, c]" with each value in format_float.
std::string format_list(std::span<const float> values);

// floor(share * 1000) / 10 with one decimal and "%": 0.9997 gives "99.9%".
std::string format_percent(double share);

// Bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quirn
