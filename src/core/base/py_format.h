#pragma once
// Text forms of numbers and strings as the program's messages, log lines and
// files show them (the conventions of Python's repr/str and json).

#include <cstdint>
#include <string>
#include <string_view>

namespace qiro {

// Shortest text that reads back to the same double, laid out like Python's
// repr(float): fixed notation for 1e-4 <= |x| < 1e16, otherwise d.ddde+XX,
// always with ".0" or an exponent: "2.0", "1e-05", "1e+16", "-0.0", "inf", "nan".
std::string format_real(double value);

// "True" / "False".
inline const char* format_bool(bool value) { return value ? "True" : "False"; }

// Python's repr() of a text: single quotes unless the text holds a single
// quote and no double quote; backslash escapes for control characters.
std::string repr_text(std::string_view text);

// Python's floor division and modulo on integers (-7 // 2 == -4, -1 % 360 == 359).
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
// Real modulo with the sign of the divisor (Python's %): fmod, then shifted.
double floor_fmod(double a, double b);

}  // namespace qiro
