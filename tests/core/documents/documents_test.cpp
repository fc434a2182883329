/*
 * Pins the two small JSON documents: the recent list, which must be an array whose every element
 * is a string, and the panel layout, an object whose object-valued members become records. Each is
 * written with two-space indentation and must read back unchanged. Input of the wrong shape reads
 * as empty, while unparseable or too deeply nested text throws JsonParseError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/documents/panel_layout.h"
#include "core/documents/recent_list.h"

namespace qiro {
namespace {

// A hundred thousand nested brackets, on which both readers must throw; the 512-deep case below
// still parses and simply reads as empty.
const std::string kDeepNesting = std::string(100'000, '[') + std::string(100'000, ']');

TEST(RecentListDocument, ReadsOnlyAnArrayOfTexts) {
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {R"(["/a", "/b"])", {"/a", "/b"}},
      {R"({"a": 1})", {}},
      {R"(["/a", 3])", {}},
      {"[]", {}},
      {std::string(512, '[') + std::string(512, ']'), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_recent_list(c.text), c.paths) << c.text;
  // Only the first 20 characters are printed, so the hundred-thousand-character input does not
  // flood the failure message.
  for (const std::string& bad : {std::string("[\"/a\","), std::string(), kDeepNesting})
    EXPECT_THROW(read_recent_list(bad), JsonParseError) << bad.substr(0, 20);
}

TEST(RecentListDocument, WritesIndentedAsciiThatReadsBackByteForByte) {
  const std::vector<std::string> paths{"/caf\xC3\xA9.qiroproject", "/latin1/caf\xE9.qiroproject"};
  const std::string text = write_recent_list(paths);
  EXPECT_EQ(text, "[\n  \"/caf\\u00e9.qiroproject\",\n  \"/latin1/caf\\udce9.qiroproject\"\n]");
  EXPECT_EQ(read_recent_list(text), paths);
  EXPECT_EQ(write_recent_list({}), "[]");
}

TEST(PanelLayoutDocument, ReadsTheRecordsOfAnObject) {
  const ValueMap states = read_panel_layout(R"({"a": {"visible": true, "x": 5}, "b": 5, "c": {}})");
  // b is dropped because its value is not an object, c's empty object is kept, and the keys come
  // back as a then c.
  EXPECT_EQ(states.keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(states.at("a").get("x")->as_int(), 5);
  EXPECT_TRUE(read_panel_layout("[1, 2]").empty());
  EXPECT_THROW(read_panel_layout("{\"a\": " + kDeepNesting + "}"), JsonParseError);
  EXPECT_THROW(read_panel_layout("{not json"), JsonParseError);
}

TEST(PanelLayoutDocument, WrittenLayoutReadsBack) {
  const ValueMap states{{"audio_sources", Value::map({{"visible", true}, {"x", 50}, {"y", 100}})},
                        {"transport", Value::map({{"visible", false}})}};
  const std::string text = write_panel_layout(states);
  EXPECT_EQ(text,
            "{\n  \"audio_sources\": {\n    \"visible\": true,\n    \"x\": 50,\n    \"y\": 100\n  },\n"
            "  \"transport\": {\n    \"visible\": false\n  }\n}");
  EXPECT_EQ(read_panel_layout(text), states);
}

}  // namespace
}  // namespace qiro
