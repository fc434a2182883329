#include "core/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/py_format.h"

namespace qiro {
namespace {

// Shortest round-trip digits, ".0" on integral values, and exponent form below 1e-4 or from 1e16
// with at least two exponent digits: 1e16 gives "1e+16" while 9999999999999998.0 stays positional.
TEST(FormatReal, MatchesPythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.8, "0.8"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {123456.0, "123456.0"},
      {1769868309.1234567, "1769868309.1234567"},
      {1.5e-7, "1.5e-07"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e22, "1e+22"},
      {-2.5e300, "-2.5e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_real(value), text) << text;
}

TEST(Repr, ContainersAndTexts) {
  // A tuple of integers prints integers, while position() holds reals, so its zeros print as 0.0.
  EXPECT_EQ(Value::tuple({0, 0, 0}).repr(), "(0, 0, 0)");
  EXPECT_EQ(Value::position(0, 2, 0).repr(), "(0.0, 2.0, 0.0)");
  // A one-element tuple needs the trailing comma, as in Python.
  EXPECT_EQ(Value::tuple({1}).repr(), "(1,)");
  EXPECT_EQ(Value::list({"a", true, Value()}).repr(), "['a', True, None]");
  EXPECT_EQ(Value::map({{"k", 1.5}}).repr(), "{'k': 1.5}");
  // A text holding a single quote is wrapped in double quotes; otherwise single quotes are used
  // and backslash and newline are escaped.
  EXPECT_EQ(repr_text("it's"), "\"it's\"");
  EXPECT_EQ(repr_text("a\nb\\"), "'a\\nb\\\\'");
  // Both round toward negative infinity: -7 / 2 gives -4, not -3, and -1 mod 360 gives 359, not
  // -1.
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_mod(-1, 360), 359);
}

TEST(JsonDumps, NewProjectBytes) {
  Value project = Value::map({
      {"name", "Untitled Project"},
      {"sources", Value::list()},
      {"settings",
       Value::map({{"sample_rate", 48000}, {"master_volume", 0.8}, {"export_order", 3}, {"normalize", true}})},
      {"version", "1.0"},
  });
  // The indented layout puts each member on its own line with two spaces per level, keeps
  // insertion order, and writes an empty list as [].
  EXPECT_EQ(json_dumps(project, JsonLayout::Indented),
            "{\n  \"name\": \"Untitled Project\",\n  \"sources\": [],\n  \"settings\": {\n"
            "    \"sample_rate\": 48000,\n    \"master_volume\": 0.8,\n    \"export_order\": 3,\n"
            "    \"normalize\": true\n  },\n  \"version\": \"1.0\"\n}");
}

TEST(JsonDumps, OneLineEscapesAndNumbers) {
  Value v = Value::map({{"position", Value::tuple({0, 0, 0})},
                        {"name", "caf\u00e9 \U0001F3B5 \"q\"/\t\x01\x7f"},
                        {"x", std::numeric_limits<double>::quiet_NaN()},
                        {"y", -std::numeric_limits<double>::infinity()},
                        {"list", Value::list({1.0, Value::map()})}});
  EXPECT_EQ(json_dumps(v),
            "{\"position\": [0, 0, 0], \"name\": \"caf\\u00e9 \\ud83c\\udfb5 \\\"q\\\"/\\t\\u0001\\u007f\", "
            "\"x\": NaN, \"y\": -Infinity, \"list\": [1.0, {}]}");
  // An audio buffer has no JSON form, so dumping one throws.
  EXPECT_THROW(json_dumps(Value(AudioBuffer::make_1d({0.0}))), std::invalid_argument);
}

TEST(JsonLoads, RoundTripKeepsKindsOrderAndText) {
  const std::string text =
      "{\"b\": [1, 2.0, -0.5e3, true, null], \"a\": \"\\u00e9\\ud83c\\udfb5\", \"n\": NaN, "
      "\"i\": -Infinity, \"big\": 123456789012345678901234567890}";
  Value v = json_loads(text);
  ASSERT_TRUE(v.is_map());
  EXPECT_EQ(v.as_map().keys(), (std::vector<std::string>{"b", "a", "n", "i", "big"}));
  // "1" reads as an integer and "2.0" as a real, so the kind written is the kind read.
  EXPECT_TRUE(v.get("b")->as_list()[0].is_int());
  EXPECT_TRUE(v.get("b")->as_list()[1].is_real());
  EXPECT_EQ(v.get("a")->as_text(), "\u00e9\U0001F3B5");
  EXPECT_TRUE(std::isnan(v.get("n")->as_real()));
  // A 30-digit integer does not fit 64 bits and is read as a real.
  EXPECT_TRUE(v.get("big")->is_real());
  // A dump, load and dump again gives identical text, so the output is stable.
  EXPECT_EQ(json_dumps(json_loads(json_dumps(v))), json_dumps(v));
}

TEST(JsonLoads, DuplicateKeyKeepsFirstPlaceLastValue) {
  // The later value replaces the earlier one, but the key keeps the position where it first
  // appeared.
  Value v = json_loads("{\"a\": 1, \"b\": 2, \"a\": 3}");
  EXPECT_EQ(json_dumps(v), "{\"a\": 3, \"b\": 2}");
}

TEST(JsonLoads, ErrorsLikePython) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{} x", "Extra data: line 1 column 4 (char 3)"},
      {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\n\"abc", "Unterminated string starting at: line 2 column 1 (char 1)"},
  };
  for (const auto& [text, message] : cases) {
    try {
      json_loads(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const JsonParseError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// Nesting: a document at the limit loads; deeper ones fail with a parse error
// long before the recursion could exhaust the stack.
// Containers alternate between the two forms of a kind, level by level.
struct NestingKind {
  const char* name;
  // Level i uses open[i % 2] and close[i % 2], so the Mixed kind alternates between an array and
  // an object.
  const char* open[2];
  const char* close[2];
};

// Opens depth containers around a single 1, then closes them in reverse order so that each level's
// closer matches its opener; eight bytes per level covers the longest opener and closer.
std::string nested(const NestingKind& kind, std::size_t depth) {
  std::string text;
  text.reserve(depth * 8);
  for (std::size_t i = 0; i < depth; ++i) text += kind.open[i % 2];
  text += "1";
  for (std::size_t i = depth; i-- > 0;) text += kind.close[i % 2];
  return text;
}

// Follows the first element of each list or the first member of each map until a scalar, counting
// the containers passed; it relies on every container along the way being non-empty, as nested()
// builds them.
std::size_t depth_of(const Value& v) {
  std::size_t depth = 0;
  for (const Value* at = &v; at->is_list() || at->is_map(); ++depth)
    at = at->is_list() ? &at->as_list().front() : &at->as_map().begin()->second;
  return depth;
}

class JsonNesting : public ::testing::TestWithParam<NestingKind> {};

TEST_P(JsonNesting, LoadsUpToTheLimitAndFailsBeyondIt) {
  // A document exactly kJsonMaxNesting deep must load, and the count here assumes that limit is
  // 512.
  EXPECT_EQ(depth_of(json_loads(nested(GetParam(), kJsonMaxNesting))), 512u);
  // 513 is one level past the limit; 100000 would exhaust the stack if depth were not checked
  // before recursing.
  for (const std::size_t depth : {std::size_t{513}, std::size_t{100'000}}) {
    try {
      json_loads(nested(GetParam(), depth));
      ADD_FAILURE() << "no error at depth " << depth;
    } catch (const JsonParseError& e) {
      // Only the prefix is compared because the column of the failure depends on the kind and the
      // depth.
      EXPECT_TRUE(std::string(e.what()).starts_with("Nesting deeper than 512 levels: line 1 column ")) << e.what();
    }
  }
}

TEST_P(JsonNesting, DepthIsCountedPerPathNotPerDocument) {
  // 100 siblings of depth 500 each: wide documents are not deep ones.
  std::string text = "[";
  // Each path is 500 levels plus the outer array, 501 in all and under the limit, although the
  // whole document holds about 50,000 containers.
  for (int i = 0; i < 100; ++i) text += (i ? "," : "") + nested(GetParam(), 500);
  text += "]";
  EXPECT_EQ(json_loads(text).as_list().size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Containers, JsonNesting,
                         ::testing::Values(NestingKind{"Arrays", {"[", "["}, {"]", "]"}},
                                           NestingKind{"Objects", {"{\"a\": ", "{\"a\": "}, {"}", "}"}},
                                           NestingKind{"Mixed", {"[", "{\"a\": "}, {"]", "}"}}),
                         [](const ::testing::TestParamInfo<NestingKind>& info) {
                           // The kind's name becomes the name of each instantiated test.
                           return std::string(info.param.name);
                         });

// Values too large become infinities and values too small become zeros of the same sign:
// 0.00001e400 is 1e395, so it becomes inf, and 1000e-330 is 1e-327, below the smallest subnormal,
// so it becomes 0.0.
TEST(JsonLoads, NumbersBeyondADoubleReadAsPythonReadsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string digits401 = "1" + std::string(400, '0');
  const std::pair<std::string, double> cases[] = {
      {"1e400", inf},
      {"-1e400", -inf},
      {"1E+400", inf},
      {"0.00001e400", inf},
      {"1e99999999999999999999999", inf},
      {digits401, inf},
      {"-" + digits401, -inf},
      {digits401 + ".5", inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1000e-330", 0.0},
      {"-1e-99999999999999999999999", -0.0},
      {"0e99999", 0.0},
      {"4e-320", 4e-320},
      {"-4e-320", -4e-320},
      {"123456789e-330", 123456789e-330},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& [text, expected] : cases) {
    const Value v = json_loads(text);
    ASSERT_TRUE(v.is_real()) << text;
    EXPECT_EQ(v.as_real(), expected) << text;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own.
    EXPECT_EQ(std::signbit(v.as_real()), std::signbit(expected)) << text;
  }
  // Integers within 64 bits stay integers; wider ones become the nearest real.
  EXPECT_TRUE(json_loads("-9223372036854775808").is_int());
  EXPECT_EQ(json_loads("9223372036854775808").as_real(), 9223372036854775808.0);
}

// Bytes that are not UTF-8 survive writing and reading, whatever they are.
TEST(JsonText, AnyBytesSurviveWritingAndReading) {
  const std::pair<const char*, std::string> cases[] = {
      {"latin1", "caf\xE9.wav"},
      {"lone_continuation", "\x80\xBF"},
      {"cut_sequence", "\xE2\x82"},
      {"encoded_byte_escape_surrogate", "\xED\xB3\xA9"},
      {"high_surrogate_then_bad_byte", "\xED\xA0\xBD\xE9"},
      {"high_then_low_surrogate", "\xED\xA0\xBD\xED\xB8\x80"},
      // Found by fuzzing: the second high surrogate goes out as byte escapes
      // (a bad byte follows it), so the first must not pair with them.
      {"high_surrogates_then_bad_byte", "i\xED\xA0\xBC\xED\xA0\xBC\xD6n"},
      {"chain_of_high_surrogates_then_low", "\xED\xA0\xBC\xED\xA0\xBD\xED\xA0\xBE\xED\xB8\x80"},
      {"high_surrogates_then_character", "\xED\xA0\xBC\xED\xA0\xBD\xC3\xA9"},
      {"overlong_slash", "\xC0\xAF"},
      {"overlong_nul", std::string("\xF0\x80\x80\x80", 4)},
      {"above_unicode", "\xF4\x90\x80\x80"},
      {"lone_high_surrogate", "\xED\xA0\x80"},
      {"nul", std::string("a\0b", 3)},
      {"valid", "\xC3\xA9\xF0\x9F\x8E\xB5"},
  };
  for (const auto& [name, bytes] : cases) {
    // Quoting and then loading must give back the original bytes exactly.
    EXPECT_EQ(json_loads(json_quote(bytes)).as_text(), bytes) << name << ": " << json_quote(bytes);
    const std::string document = json_dumps(Value::list({bytes}), JsonLayout::Indented);
    // Inside a whole document, a load followed by a dump must give back the same text.
    EXPECT_EQ(json_dumps(json_loads(document), JsonLayout::Indented), document) << name;
  }
  EXPECT_EQ(json_quote("caf\xE9"), "\"caf\\udce9\"");
}

TEST(JsonText, ByteEscapesReadAsBytesAndOtherEscapesAsCharacters) {
  EXPECT_EQ(json_loads(R"("caf\udce9")").as_text(), "caf\xE9");
  EXPECT_EQ(json_loads(R"("\udc80\udcff")").as_text(), "\x80\xFF");
  // A real character escape becomes that character's UTF-8 bytes, not one byte.
  EXPECT_EQ(json_loads(R"("caf\u00e9")").as_text(), "caf\xC3\xA9");
  // Outside the byte range a lone low surrogate stays a code point.
  EXPECT_EQ(json_loads(R"("\udc7f")").as_text(), "\xED\xB1\xBF");
  EXPECT_EQ(json_loads(R"("\udd00")").as_text(), "\xED\xB4\x80");
  // A high surrogate pairs with the low one after it, byte escape or not, as in Python.
  EXPECT_EQ(json_loads(R"("\ud83c\udfb5")").as_text(), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(json_loads(R"("\ud83d\udce9")").as_text(), "\xF0\x9F\x93\xA9");
}

}  // namespace
}  // namespace qiro
