/*
 * Produces Python-style text. format_real reshapes the shortest scientific digits from to_chars
 * into repr(float)'s fixed or exponent layout, and repr_text walks the text one code point at a
 * time, choosing an escape for each. The floor helpers move C++'s truncating quotient and
 * remainder toward negative infinity.
 */
#include "core/base/py_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace qiro {

std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  // For example, 1234.5 comes as "1.2345e+03": digits "12345", exponent 3, so the first 4 digits
  // form the integer part and the result is "1234.5".
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // For 1000.0, "1e+03" leaves digits "1", which is padded to "1000" before ".0" is added.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      // For 0.00012, "1.2e-04" gives "0." followed by 3 zeros and "12".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out;
}

std::string repr_text(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double quote, so only
  // the chosen quote needs escaping.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::optional<std::uint32_t> decoded = decode_utf8_lenient(text, i);
    if (!decoded) {
      append_undecodable_byte_escape(out, static_cast<unsigned char>(text[start]));
      continue;
    }
    const std::uint32_t cp = *decoded;
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<std::uint32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp == 0x2028 || cp == 0x2029 || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      // Code points that need no escape are copied as their original UTF-8 bytes, the i - start
      // bytes just decoded.
      out.append(text.substr(start, i - start));
    }
  }
  out += quote;
  return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // For -7 / 2, C++ truncates to -3; the remainder is nonzero and the signs differ, so the result
  // is -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  // For -1 % 360, C++ gives -1, which takes the divisor's sign by adding 360, giving 359.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double floor_fmod(double a, double b) {
  double r = std::fmod(a, b);
  // The same sign shift as floor_mod, applied to fmod's result.
  if (r != 0.0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace qiro
