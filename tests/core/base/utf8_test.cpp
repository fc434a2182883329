/*
 * Tests the UTF-8 helpers: the strict validity check, the lenient decoder that steps through any
 * bytes, the encoder for code points and byte escapes, and how json_quote, repr_text and
 * json_loads use them for text that is not valid UTF-8.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/py_format.h"

namespace qiro {
namespace {

struct ValidityCase {
  const char* label;
  std::string bytes;
  bool valid;
};

TEST(Utf8Strict, AcceptsOnlyShortestFormsOfScalarValues) {
  const std::vector<ValidityCase> cases = {
      {"empty", "", true},
      {"ascii", "layer 1", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true},
      {"overlong two", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"overlong four", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short at the end", "ok\xE2\x82", false},
      {"lone continuation", "\x80", false},
      {"ascii where a continuation belongs", "\xC3(", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
  };
  // Strict checking refuses overlong forms, surrogates, values above U+10FFFF, cut-off sequences
  // and lead bytes beyond four-byte forms.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.label;
}

// Every step of a lenient decoding: "U+XXXX" or "bad XX".
std::vector<std::string> lenient_steps(const std::string& bytes) {
  std::vector<std::string> steps;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    // The decoder moves pos past what it read and gives no value for a byte it cannot decode.
    const auto code = decode_utf8_lenient(bytes, pos);
    // Each step must advance, or this loop would never end.
    EXPECT_GT(pos, start);
    steps.push_back(code ? fmt::format("U+{:04X}", *code)
                         : fmt::format("bad {:02X}", static_cast<unsigned char>(bytes[start])));
  }
  return steps;
}

TEST(Utf8Lenient, DecodesWhatTheBytesSpellAndSkipsBadBytesOneByOne) {
  using Steps = std::vector<std::string>;
  EXPECT_EQ(lenient_steps("a\xC3\xA9\xF0\x9F\x98\x80"), (Steps{"U+0061", "U+00E9", "U+1F600"}));
  // What the strict check refuses but the lenient reading takes as written.
  EXPECT_EQ(lenient_steps("\xC0\xAF"), (Steps{"U+002F"}));
  EXPECT_EQ(lenient_steps("\xED\xA0\x80"), (Steps{"U+D800"}));
  EXPECT_EQ(lenient_steps("\xF4\x90\x80\x80"), (Steps{"U+110000"}));
  // A byte that starts no complete sequence is undecodable on its own.
  EXPECT_EQ(lenient_steps("\xE2\x82"), (Steps{"bad E2", "bad 82"}));
  // The "(" that stopped the sequence is not swallowed; it decodes on the next step.
  EXPECT_EQ(lenient_steps("\xC3(x"), (Steps{"bad C3", "U+0028", "U+0078"}));
  EXPECT_EQ(lenient_steps("\xFF\x80"), (Steps{"bad FF", "bad 80"}));
}

TEST(Utf8Encoding, WritesOneToFourBytesAndLoneSurrogatesAsThree) {
  // The cases sit on both sides of each length change (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000);
  // 0xD800 is no scalar value but is still written as three bytes.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code, bytes] : cases) {
    std::string out = "<";
    append_utf8(out, code);
    EXPECT_EQ(out, "<" + bytes) << code;
  }
  std::string escape;
  append_undecodable_byte_escape(escape, 0x80);
  append_undecodable_byte_escape(escape, 0xFF);
  EXPECT_EQ(escape, "\\udc80\\udcff");
}

// The JSON text and the Python-style text forms keep their lenient handling.
TEST(Utf8Lenient, JsonAndReprShowBadBytesAsSurrogateEscapes) {
  EXPECT_EQ(json_quote("a\xFF"
                       "b"),
            "\"a\\udcffb\"");
  // Each byte of a cut-off sequence gets its own escape.
  EXPECT_EQ(json_quote("\xE2\x82"), "\"\\udce2\\udc82\"");
  EXPECT_EQ(json_quote("\xED\xA0\x80"), "\"\\ud800\"");
  // A character above U+FFFF is written as a surrogate pair.
  EXPECT_EQ(json_quote("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\"");
  EXPECT_EQ(repr_text("a\xFF"), "'a\\udcff'");
  EXPECT_EQ(repr_text("\xED\xA0\x80"), "'\\ud800'");
  // repr_text keeps valid non-ASCII bytes as they are, where json_quote escapes them.
  EXPECT_EQ(repr_text("\xC3\xA9"), "'\xC3\xA9'");

  // The reader takes the bytes of a text as they stand and writes a lone
  // surrogate escape as its three bytes.
  EXPECT_EQ(json_loads("\"\xFF\xC3\"").as_text(), "\xFF\xC3");
  EXPECT_EQ(json_loads("\"\\ud800\"").as_text(), "\xED\xA0\x80");
  EXPECT_EQ(json_loads("\"\\ud83d\\ude00\"").as_text(), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace qiro
