#include "core/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/base/py_format.h"
#include "core/base/utf8.h"

namespace qiro {

// ---------------------------------------------------------------- writing --

namespace {

void append_u_escape(std::string& out, unsigned cp) { out += fmt::format("\\u{:04x}", cp); }

// What the writer emits for the multi-byte sequence at a position: a code
// point written as a \u escape (or a surrogate pair), or the sequence's bytes
// written one by one as byte escapes.
struct NonAsciiUnit {
  std::optional<std::uint32_t> code_point;  // none: write the bytes as byte escapes
  std::size_t end = 0;                      // position after the unit
};

// Whether a three-byte surrogate code point must go out as byte escapes:
// "\udc80" to "\udcff" read back as single bytes (the escape of a byte that
// is not UTF-8), so an encoded surrogate in that range cannot be written as
// its code point.
bool collides_with_byte_escape(std::uint32_t code_point) { return code_point >= 0xDC80 && code_point <= 0xDCFF; }

bool is_low_surrogate(std::uint32_t code_point) { return code_point >= 0xDC00 && code_point <= 0xDFFF; }
bool is_high_surrogate(std::uint32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDBFF; }

// Bytes of the shortest UTF-8 form of a code point.
std::size_t shortest_length(std::uint32_t code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (code_point < 0x10000) return 3;
  return 4;
}

// Classifies the unit at `pos` (a byte >= 0x80) so that the reader gives the
// same bytes back: sequences the reader would encode differently (overlong
// forms, values above U+10FFFF, surrogates that read back as bytes) go out as
// byte escapes, and so do undecodable bytes.
NonAsciiUnit classify_unit(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  const std::optional<std::uint32_t> decoded = decode_utf8_lenient(s, end);
  if (!decoded) return {std::nullopt, end};
  const std::uint32_t cp = *decoded;
  if (end - pos != shortest_length(cp) || cp > 0x10FFFF || collides_with_byte_escape(cp)) return {std::nullopt, end};
  return {cp, end};
}

// High surrogates written as code points ("\ud800" to "\udbff") must not be
// followed by a low-surrogate escape ("\udc00" to "\udfff", which includes
// the byte escapes): the reader would pair the two into one character. In a
// run of adjacent encoded high surrogates each one's form depends on the next
// one's, so the whole run shares one form, decided by what follows the run:
// byte escapes when that starts with a low-surrogate escape (an undecodable
// unit, a low surrogate or any other unit written as byte escapes), code
// points otherwise. Returns the end of the run and whether it goes out as
// byte escapes.
struct HighSurrogateRun {
  std::size_t end = 0;
  bool as_bytes = false;
};

HighSurrogateRun high_surrogate_run(std::string_view s, std::size_t pos) {
  NonAsciiUnit unit = classify_unit(s, pos);
  while (unit.end < s.size() && static_cast<unsigned char>(s[unit.end]) >= 0x80) {
    const NonAsciiUnit next = classify_unit(s, unit.end);
    if (!next.code_point || !is_high_surrogate(*next.code_point)) {
      return {unit.end, !next.code_point || is_low_surrogate(*next.code_point)};
    }
    unit = next;
  }
  return {unit.end, false};
}

void append_byte_escapes(std::string& out, std::string_view bytes) {
  for (const char b : bytes) append_undecodable_byte_escape(out, static_cast<unsigned char>(b));
}

void append_ascii(std::string& out, unsigned char b0) {
  switch (b0) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      if (b0 < 0x20 || b0 == 0x7F) {
        append_u_escape(out, b0);
      } else {
        out += static_cast<char>(b0);
      }
  }
}

// Any bytes are written so that the reader gives exactly them back. Text that
// is not UTF-8 keeps its bytes as "\udcXX" escapes, the way Python's
// "surrogateescape" shows them; a lone surrogate encoded as three bytes (as
// the reader stores "\ud800") is written as its code point.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  HighSurrogateRun run;  // the run of high surrogates at or after the position
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      append_ascii(out, b0);
      ++i;
      continue;
    }
    const NonAsciiUnit unit = classify_unit(s, i);
    if (unit.code_point && is_high_surrogate(*unit.code_point) && i >= run.end) run = high_surrogate_run(s, i);
    const bool in_byte_run = i < run.end && run.as_bytes;
    if (!unit.code_point || in_byte_run) {
      append_byte_escapes(out, s.substr(i, unit.end - i));
    } else if (*unit.code_point >= 0x10000) {
      const std::uint32_t offset = *unit.code_point - 0x10000;
      append_u_escape(out, 0xD800u + (offset >> 10));
      append_u_escape(out, 0xDC00u + (offset & 0x3FFu));
    } else {
      append_u_escape(out, *unit.code_point);
    }
    i = unit.end;
  }
  out += '"';
}

void append_real(std::string& out, double d) {
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d < 0 ? "-Infinity" : "Infinity";
  else
    out += format_real(d);
}

void write_value(std::string& out, const Value& v, JsonLayout layout, int depth) {
  const bool indented = layout == JsonLayout::Indented;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::Real:
      append_real(out, v.as_real());
      return;
    case Value::Kind::Text:
      append_quoted(out, v.as_text());
      return;
    case Value::Kind::List: {
      const auto& items = v.as_list();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += indented ? "," : ", ";
        if (indented) newline(depth + 1);
        write_value(out, items[i], layout, depth + 1);
      }
      if (indented) newline(depth);
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      const auto& m = v.as_map();
      if (m.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, item] : m) {
        if (!first) out += indented ? "," : ", ";
        first = false;
        if (indented) newline(depth + 1);
        append_quoted(out, k);
        out += ": ";
        write_value(out, item, layout, depth + 1);
      }
      if (indented) newline(depth);
      out += '}';
      return;
    }
    case Value::Kind::Audio:
      throw std::invalid_argument("Object of type ndarray is not JSON serializable");
  }
}

}  // namespace

std::string json_dumps(const Value& value, JsonLayout layout) {
  std::string out;
  write_value(out, value, layout, 0);
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// ---------------------------------------------------------------- reading --

namespace {

// Sign of the decimal exponent of a number's leading digit: whether a value
// that a double cannot hold lies above its range (|x| >= 1) rather than below
// it. The text is a JSON number with at least one non-zero digit.
bool magnitude_at_least_one(std::string_view text) {
  std::size_t pos = text.front() == '-' ? 1 : 0;
  auto digit = [&] { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; };
  std::int64_t integer_digits = 0;  // significant digits before the point
  std::int64_t leading_fraction_zeros = 0;
  while (digit() && text[pos] == '0') ++pos;
  while (digit()) ++pos, ++integer_digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (integer_digits == 0 && digit() && text[pos] == '0') ++pos, ++leading_fraction_zeros;
    while (digit()) ++pos;
  }
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    // Saturated far beyond any digit count a text can hold.
    constexpr std::int64_t kCap = std::int64_t{1} << 50;
    while (digit()) exponent = std::min(kCap, exponent * 10 + (text[pos++] - '0'));
    if (negative) exponent = -exponent;
  }
  const std::int64_t leading_exponent =
      integer_digits > 0 ? integer_digits - 1 + exponent : exponent - leading_fraction_zeros - 1;
  return leading_exponent >= 0;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value parse_document() {
    skip_ws();
    Value v = parse_value();
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  [[noreturn]] void fail(std::string_view what, std::size_t at) const {
    // Python reports positions in characters, not bytes.
    std::size_t line = 1, col = 1, chars = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      const auto b = static_cast<unsigned char>(s_[i]);
      if (is_utf8_continuation_byte(b)) continue;
      ++chars;
      if (b == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw JsonParseError(fmt::format("{}: line {} column {} (char {})", what, line, col, chars), at);
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool starts_with(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  Value parse_value() {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    const char c = s_[pos_];
    if (c == '{') return parse_object();
    if (c == '[') return parse_array();
    if (c == '"') return Value(parse_string());
    if (starts_with("null")) return pos_ += 4, Value();
    if (starts_with("true")) return pos_ += 4, Value(true);
    if (starts_with("false")) return pos_ += 5, Value(false);
    if (starts_with("NaN")) return pos_ += 3, Value(std::numeric_limits<double>::quiet_NaN());
    if (starts_with("Infinity")) return pos_ += 8, Value(std::numeric_limits<double>::infinity());
    if (starts_with("-Infinity")) return pos_ += 9, Value(-std::numeric_limits<double>::infinity());
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    fail("Expecting value", pos_);
  }

  Value parse_number() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) fail("Expecting value", start);
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool is_real = false;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      is_real = true;
      ++pos_;
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t save = pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digit()) {
        is_real = true;
        while (digit()) ++pos_;
      } else {
        pos_ = save;  // "1e" is the number 1 followed by extra data
      }
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (!is_real) {
      std::int64_t i = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), i);
      if (res.ec == std::errc()) return Value(i);
      // Larger than 64 bits: keep it as the nearest real.
    }
    double d = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond a double either way: overflow reads as an infinity (as Python
      // reads 1e400), underflow as a zero of the number's sign. Subnormal
      // values are in range and read as they are.
      const bool negative = text.front() == '-';
      if (magnitude_at_least_one(text)) {
        d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      } else {
        d = negative ? -0.0 : 0.0;
      }
    }
    return Value(d);
  }

  unsigned parse_hex4(std::size_t at) {
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char h = s_[at + k];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<unsigned>(h - 'A' + 10);
      else
        fail("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  std::string parse_string() {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at", pos_);
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = parse_hex4(pos_ + 2);
          pos_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && starts_with("\\u")) {
            const unsigned low = parse_hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp & 0xFF);  // the writer's escape of a byte that is not UTF-8
          } else {
            append_utf8(out, cp);
          }
          continue;
        }
        default:
          fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  // Containers deeper than kJsonMaxNesting fail before the recursion can
  // exhaust the stack.
  void enter_container() {
    if (++depth_ > kJsonMaxNesting) fail(fmt::format("Nesting deeper than {} levels", kJsonMaxNesting), pos_);
  }

  Value parse_array() {
    enter_container();
    ++pos_;
    std::vector<Value> items;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      --depth_;
      return Value::list(std::move(items));
    }
    while (true) {
      skip_ws();
      items.push_back(parse_value());
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        --depth_;
        return Value::list(std::move(items));
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  Value parse_object() {
    enter_container();
    ++pos_;
    ValueMap members;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      --depth_;
      return Value(std::move(members));
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      members.set(key, parse_value());  // a repeated key keeps its first place, last value
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        --depth_;
        return Value(std::move(members));
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Value json_loads(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace qiro
