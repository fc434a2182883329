#include "core/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/py_format.h"

namespace qiro {
namespace {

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
  EXPECT_EQ(Value::tuple({0, 0, 0}).repr(), "(0, 0, 0)");
  EXPECT_EQ(Value::position(0, 2, 0).repr(), "(0.0, 2.0, 0.0)");
  EXPECT_EQ(Value::tuple({1}).repr(), "(1,)");
  EXPECT_EQ(Value::list({"a", true, Value()}).repr(), "['a', True, None]");
  EXPECT_EQ(Value::map({{"k", 1.5}}).repr(), "{'k': 1.5}");
  EXPECT_EQ(repr_text("it's"), "\"it's\"");
  EXPECT_EQ(repr_text("a\nb\\"), "'a\\nb\\\\'");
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
  EXPECT_THROW(json_dumps(Value(AudioBuffer::make_1d({0.0}))), std::invalid_argument);
}

TEST(JsonLoads, RoundTripKeepsKindsOrderAndText) {
  const std::string text =
      "{\"b\": [1, 2.0, -0.5e3, true, null], \"a\": \"\\u00e9\\ud83c\\udfb5\", \"n\": NaN, "
      "\"i\": -Infinity, \"big\": 123456789012345678901234567890}";
  Value v = json_loads(text);
  ASSERT_TRUE(v.is_map());
  EXPECT_EQ(v.as_map().keys(), (std::vector<std::string>{"b", "a", "n", "i", "big"}));
  EXPECT_TRUE(v.get("b")->as_list()[0].is_int());
  EXPECT_TRUE(v.get("b")->as_list()[1].is_real());
  EXPECT_EQ(v.get("a")->as_text(), "\u00e9\U0001F3B5");
  EXPECT_TRUE(std::isnan(v.get("n")->as_real()));
  EXPECT_TRUE(v.get("big")->is_real());
  EXPECT_EQ(json_dumps(json_loads(json_dumps(v))), json_dumps(v));
}

TEST(JsonLoads, DuplicateKeyKeepsFirstPlaceLastValue) {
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

}  // namespace
}  // namespace qiro
