/*
 * Turns Python-style literal text (lists, tuples, dicts, quoted texts, integers, reals, True,
 * False, None) into a Value tree by recursive descent over a single position pos_. parse_value
 * looks at the next character and hands off to the reader for that kind; the container readers
 * call parse_value for each element, and a depth counter caps nesting at 200. Any error throws
 * std::invalid_argument carrying pos_. Dict keys that are not texts are stored under their
 * json_dumps text.
 */
#include "core/qiro/codec/metadata_literal.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace qiro::codec {

namespace {

class LiteralParser {
 public:
  explicit LiteralParser(std::string_view text) : text_(text) {}

  // The whole input must be one value with only whitespace around it; "1 2" fails here.
  Value parse_document() {
    skip_space();
    Value value = parse_value();
    skip_space();
    if (pos_ != text_.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw std::invalid_argument(fmt::format("Malformed literal at position {}: {}", pos_, what));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end it returns '\0', which none of the callers' tests match, so scanning loops stop
  // at the end without a separate check.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
        pos_ += peek(1) == '\n' ? 2 : 3;  // explicit line continuation
      } else {
        break;
      }
    }
  }

  void expect(char c) {
    skip_space();
    if (peek() != c) fail(fmt::format("expected '{}'", c));
    ++pos_;
  }

  static bool is_identifier_char(char c) {
    // Bytes 0x80 and above count, so a UTF-8 word is taken whole and then rejected as a name.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }

  Value parse_value() {
    // Raised on entry and lowered on return, so it counts open values on the current path; the
    // 201st nested level throws.
    if (++depth_ > 200) fail("nesting too deep");
    skip_space();
    Value value;
    const char c = peek();
    if (c == '[') {
      value = parse_sequence('[', ']', false);
    } else if (c == '(') {
      value = parse_parenthesised();
    } else if (c == '{') {
      value = parse_dict();
    } else if (c == '\'' || c == '"') {
      value = parse_texts();
    } else if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
      value = parse_signed_number();
    } else if (is_identifier_char(c)) {
      value = parse_word();
    } else if (at_end()) {
      fail("expected a value");
    } else {
      fail(fmt::format("unexpected character '{}'", c));
    }
    --depth_;
    return value;
  }

  Value parse_word() {
    const std::size_t start = pos_;
    while (!at_end() && is_identifier_char(peek())) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    // A string prefix directly followed by a quote.
    if ((peek() == '\'' || peek() == '"') && word.size() <= 2) {
      std::string lower;
      for (char ch : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      if (lower == "r" || lower == "u") {
        // Rewinds so parse_texts reads the prefix letters itself.
        pos_ = start;
        return parse_texts();
      }
      fail(fmt::format("'{}' texts are not plain values", word));
    }
    if (word == "True") return Value(true);
    if (word == "False") return Value(false);
    if (word == "None") return Value();
    // Rewinding makes the error position point at the start of the name.
    pos_ = start;
    fail(fmt::format("names are not allowed ('{}')", word));
  }

  // One or more adjacent text literals, concatenated.
  Value parse_texts() {
    std::string out;
    do {
      bool raw = false;
      // Any r or R in the prefix makes the literal raw.
      while (peek() == 'r' || peek() == 'R' || peek() == 'u' || peek() == 'U') {
        raw = raw || peek() == 'r' || peek() == 'R';
        ++pos_;
      }
      parse_one_text(raw, out);
      skip_space();
    } while (
        peek() == '\'' || peek() == '"' ||
        ((peek() == 'r' || peek() == 'R' || peek() == 'u' || peek() == 'U') && (peek(1) == '\'' || peek(1) == '"')));
    return Value(std::move(out));
  }

  void parse_one_text(bool raw, std::string& out) {
    const char quote = peek();
    if (quote != '\'' && quote != '"') fail("expected a quote");
    // A triple quote opens only when three identical quotes follow; '' is an empty single-quoted
    // text, since the third character is not a quote.
    const bool triple = peek(1) == quote && peek(2) == quote;
    pos_ += triple ? 3 : 1;
    while (true) {
      if (at_end()) fail("unterminated text");
      const char c = peek();
      // A triple-quoted text ends only at three quotes, so lone quotes inside it are kept.
      if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
        pos_ += triple ? 3 : 1;
        return;
      }
      if (c == '\n' && !triple) fail("line break inside a text");
      if (c == '\\') {
        // Raw mode keeps the backslash and the next character unchanged, so r'\'' holds a
        // backslash and a quote rather than ending at that quote.
        if (raw) {
          out.push_back(c);
          ++pos_;
          if (!at_end()) out.push_back(text_[pos_++]);
          continue;
        }
        parse_escape(out);
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
  }

  // Requires exactly `digits` hex digits; fewer throws "truncated escape".
  std::uint32_t parse_hex(std::size_t digits) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char h = peek();
      int v;
      if (h >= '0' && h <= '9')
        v = h - '0';
      else if (h >= 'a' && h <= 'f')
        v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        v = h - 'A' + 10;
      else
        fail("truncated escape");
      code = code * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    return code;
  }

  void parse_escape(std::string& out) {
    ++pos_;  // the backslash
    if (at_end()) fail("unterminated text");
    const char e = text_[pos_++];
    switch (e) {
      case '\n':
        return;  // line continuation
      case '\\':
        out.push_back('\\');
        return;
      case '\'':
        out.push_back('\'');
        return;
      case '"':
        out.push_back('"');
        return;
      case 'a':
        out.push_back('\a');
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'v':
        out.push_back('\v');
        return;
      case 'x':
        // Two hex digits cap the value at 255.
        append_utf8(out, parse_hex(2));
        return;
      case 'u':
        append_code_point(out, parse_hex(4));
        return;
      case 'U':
        append_code_point(out, parse_hex(8));
        return;
      default:
        break;
    }
    // One to three octal digits: "\101" reads 1, 0, 1 to give 65; "\08" stops after "0".
    if (e >= '0' && e <= '7') {
      std::uint32_t code = static_cast<std::uint32_t>(e - '0');
      for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
        code = code * 8 + static_cast<std::uint32_t>(text_[pos_++] - '0');
      append_utf8(out, code);
      return;
    }
    if (e == 'N') fail("named escapes are not supported");
    // Unknown escapes stay as written, as Python keeps them.
    out.push_back('\\');
    out.push_back(e);
  }

  void append_code_point(std::string& out, std::uint32_t code) {
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) fail("escape outside the Unicode range");
    append_utf8(out, code);
  }

  Value parse_signed_number() {
    bool negative = false;
    // Signs fold together and may be separated by spaces: "--5" is 5, "- +3" is -3.
    while (peek() == '-' || peek() == '+') {
      if (peek() == '-') negative = !negative;
      ++pos_;
      skip_space();
    }
    if (!(std::isdigit(static_cast<unsigned char>(peek())) ||
          (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))))) {
      fail("a sign must precede a number");
    }
    Value number = parse_number(negative);
    return number;
  }

  Value parse_number(bool negative) {
    const std::size_t start = pos_;
    // peek(1) != '\0' is needed because strchr finds the terminator when asked for '\0', so a lone
    // "0" at the end would otherwise read as a prefix.
    if (peek() == '0' && std::strchr("xXoObB", peek(1)) != nullptr && peek(1) != '\0') {
      const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(peek(1))));
      pos_ += 2;
      const int base = kind == 'x' ? 16 : kind == 'o' ? 8 : 2;
      std::string digits = take_digits([base](char c) {
        return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c < '0' + base);
      });
      // "0x" with no digits leaves digits empty and fails in make_integer.
      return make_integer(digits, base, negative);
    }
    std::string digits = take_digits([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    bool real = false;
    if (peek() == '.') {
      real = true;
      ++pos_;
      digits += '.';
      digits += take_digits([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    }
    if (peek() == 'e' || peek() == 'E') {
      real = true;
      digits += 'e';
      ++pos_;
      if (peek() == '+' || peek() == '-') digits += text_[pos_++];
      const std::string exponent = take_digits([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
      if (exponent.empty()) fail("malformed number");
      digits += exponent;
    }
    if (peek() == 'j' || peek() == 'J') fail("complex numbers are not plain values");
    if (is_identifier_char(peek())) fail("malformed number");
    if (!real) {
      // "007" fails while "000" passes as 0.
      if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos) {
        pos_ = start;
        fail("leading zeros in a decimal integer");
      }
      return make_integer(digits, 10, negative);
    }
    return Value(negative ? -parse_real(digits) : parse_real(digits));
  }

  template <class Accept>
  std::string take_digits(Accept accept) {
    std::string digits;
    while (!at_end()) {
      const char c = peek();
      if (accept(c)) {
        digits.push_back(c);
      } else if (c == '_' && !digits.empty() && accept(peek(1))) {
        // digit separator
      } else {
        break;
      }
      ++pos_;
    }
    return digits;
  }

  Value make_integer(const std::string& digits, int base, bool negative) {
    if (digits.empty()) fail("malformed number");
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // The negative limit is one larger: -9223372036854775808 fits, 9223372036854775808 does not.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (error != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
      fail("integer out of the 64-bit range");
    }
    if (negative)
      return Value(magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude));
    return Value(static_cast<std::int64_t>(magnitude));
  }

  double parse_real(const std::string& digits) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Only the exponent's sign is inspected: "1e400" gives infinity, "1e-400" gives 0.0, and the
    // caller's sign then applies.
    if (error == std::errc::result_out_of_range) {
      // Python rounds overflow to infinity and underflow to zero.
      const auto e = digits.find('e');
      const bool tiny = e != std::string::npos && e + 1 < digits.size() && digits[e + 1] == '-';
      return tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
    if (error != std::errc() || end != digits.data() + digits.size()) fail("malformed number");
    return value;
  }

  Value parse_sequence(char open, char close, bool tuple) {
    expect(open);
    std::vector<Value> items;
    skip_space();
    // A trailing comma is accepted: [1, 2,] is two items; [1 2] fails.
    while (peek() != close) {
      items.push_back(parse_value());
      skip_space();
      if (peek() == ',') {
        ++pos_;
        skip_space();
      } else if (peek() != close) {
        fail(fmt::format("expected ',' or '{}'", close));
      }
    }
    ++pos_;
    return tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
  }

  // "(a)" is a, "(a,)" and "(a, b)" are tuples, "()" is the empty tuple.
  Value parse_parenthesised() {
    expect('(');
    skip_space();
    if (peek() == ')') {
      ++pos_;
      return Value::tuple({});
    }
    Value first = parse_value();
    skip_space();
    // A single value without a comma is returned as itself, not as a tuple.
    if (peek() == ')') {
      ++pos_;
      return first;
    }
    if (peek() != ',') fail("expected ',' or ')'");
    ++pos_;
    std::vector<Value> items{std::move(first)};
    skip_space();
    while (peek() != ')') {
      items.push_back(parse_value());
      skip_space();
      if (peek() == ',') {
        ++pos_;
        skip_space();
      } else if (peek() != ')') {
        fail("expected ',' or ')'");
      }
    }
    ++pos_;
    return Value::tuple(std::move(items));
  }

  // Texts are used as they are; ints, reals, truth values and None become their json_dumps text;
  // lists, tuples and dicts throw.
  std::string key_text(const Value& key) {
    switch (key.kind()) {
      case Value::Kind::Text:
        return key.as_text();
      case Value::Kind::Int:
      case Value::Kind::Real:
      case Value::Kind::Bool:
      case Value::Kind::Null:
        return json_dumps(key);
      default:
        fail("a dict key must be a text, a number, a truth value or None");
    }
  }

  Value parse_dict() {
    expect('{');
    ValueMap map;
    skip_space();
    while (peek() != '}') {
      const Value key = parse_value();
      skip_space();
      // A brace without ':' after its first item is a set, which is rejected.
      if (peek() != ':') fail("sets are not plain values (expected ':')");
      ++pos_;
      map.set(key_text(key), parse_value());
      skip_space();
      if (peek() == ',') {
        ++pos_;
        skip_space();
      } else if (peek() != '}') {
        fail("expected ',' or '}'");
      }
    }
    ++pos_;
    return Value(std::move(map));
  }

  // A view into the caller's text, which must outlive the parser; parse_plain_literal uses the
  // parser within one expression.
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Value parse_plain_literal(std::string_view text) { return LiteralParser(text).parse_document(); }

}  // namespace qiro::codec
