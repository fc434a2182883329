/*
 * Checks how QIROProject turns into JSON text and back, and how its source list is edited.
 * document_text and read_document send every check through json_dumps and json_loads, so these
 * tests compare exact output bytes. The reading tests show that a bad document throws
 * ProjectFormatError and leaves the project unchanged. Non-finite positions and volumes load as
 * default values, and each replacement is logged and recorded. The model tests cover duplicate
 * ids, first-match lookup and when the modified flag gets set.
 */
#include "core/project.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/logging.h"

namespace qiro {
namespace {

// Builds the document with to_dict and prints it with two-space indenting, so any change to member
// order or number formatting shows up in the byte comparisons below.
std::string document_text(const QIROProject& project) { return json_dumps(project.to_dict(), JsonLayout::Indented); }

// Starts from a default project and returns it by value; a ProjectFormatError from from_dict
// passes straight to the caller.
QIROProject read_document(std::string_view text) {
  QIROProject project;
  project.from_dict(json_loads(text));
  return project;
}

// Member order is name, sources, settings, version, and an empty source list prints as [].
// sample_rate prints as an integer while master_volume prints as a real.
TEST(ProjectDocument, NewProjectBytes) {
  EXPECT_EQ(document_text(QIROProject()),
            "{\n"
            "  \"name\": \"Untitled Project\",\n"
            "  \"sources\": [],\n"
            "  \"settings\": {\n"
            "    \"sample_rate\": 48000,\n"
            "    \"master_volume\": 0.8,\n"
            "    \"export_order\": 3,\n"
            "    \"normalize\": true\n"
            "  },\n"
            "  \"version\": \"1.0\"\n"
            "}");
}

TEST(ProjectDocument, SourcesExpandEveryArrayAndKeepNumberKinds) {
  QIROProject project;
  project.add_source("a", "Kick", "/audio/kick.wav");
  project.add_source("b", "Pad", "/audio/pad.wav", {-1.5, 2.0, 0.0}, 0.5, true);
  const std::string text = document_text(project);
  EXPECT_NE(text.find("  \"sources\": [\n"
                      "    {\n"
                      "      \"id\": \"a\",\n"
                      "      \"name\": \"Kick\",\n"
                      "      \"filepath\": \"/audio/kick.wav\",\n"
                      "      \"position\": [\n"
                      "        0,\n"
                      "        0,\n"
                      "        0\n"
                      "      ],\n"
                      "      \"volume\": 1.0,\n"
                      "      \"muted\": false\n"
                      "    },\n"
                      "    {\n"
                      "      \"id\": \"b\",\n"
                      "      \"name\": \"Pad\",\n"
                      "      \"filepath\": \"/audio/pad.wav\",\n"
                      "      \"position\": [\n"
                      "        -1.5,\n"
                      "        2.0,\n"
                      "        0.0\n"
                      "      ],\n"
                      "      \"volume\": 0.5,\n"
                      "      \"muted\": true\n"
                      "    }\n"
                      "  ],\n"),
            std::string::npos)
      << text;
}

TEST(ProjectDocument, RoundTripKeepsNonAsciiNamesAndNumberKinds) {
  QIROProject project;
  // The position mixes kinds on purpose: x and z are integers and y is a real.
  project.add_source("id-1", "Caf\u00e9 \U0001F3B5", "/m\u00fcsic/a.wav", {1, 2.5, -3});
  const std::string text = document_text(project);
  EXPECT_NE(text.find("\"Caf\\u00e9 \\ud83c\\udfb5\""), std::string::npos);
  EXPECT_NE(text.find("\"/m\\u00fcsic/a.wav\""), std::string::npos);
  // Every byte of the output must be ASCII, since every non-ASCII character is escaped.
  for (unsigned char c : text) ASSERT_LT(c, 0x80);

  const QIROProject loaded = read_document(text);
  EXPECT_EQ(loaded.sources, project.sources);
  // x was written as 1 and y as 2.5, so reading the text back must rebuild an integer and a real.
  EXPECT_TRUE(loaded.sources[0].position.x.is_int());
  EXPECT_TRUE(loaded.sources[0].position.y.is_real());
  // Printing the loaded project again must give the same bytes, which shows the round trip loses
  // nothing.
  EXPECT_EQ(document_text(loaded), text);
}

// from_dict resets name, sources and settings to new-project values when they are absent. It
// ignores the unknown top-level member and the odd version, and clears modified, but keeps
// filepath because that is not part of the document.
TEST(ProjectDocument, MissingTopLevelMembersReadAsNewProjectValues) {
  QIROProject project;
  project.name = "Old";
  project.add_source("x", "x", "x");
  project.filepath = "/p/old.qiroproject";
  project.from_dict(json_loads(R"({"version": "9.9", "extra": 1})"));
  EXPECT_EQ(project.name, "Untitled Project");
  EXPECT_TRUE(project.sources.empty());
  EXPECT_EQ(project.settings, ProjectSettings());
  EXPECT_FALSE(project.modified);
  EXPECT_EQ(project.filepath, "/p/old.qiroproject");
}

// A complete source whose position mixes integers and a real. Other cases place it before a broken
// source.
const char* const kValidSource =
    R"({"id": "s1", "name": "n", "filepath": "/f.wav", "position": [0, 1.5, 2], "volume": 1.0, "muted": false})";

// label becomes the generated test name. When loads is true, from_dict must not throw; when false,
// it must throw and change nothing.
struct ReadCase {
  const char* label;
  std::string document;
  bool loads;
};

// Wraps one source object in a document that holds only a sources array.
std::string with_source(std::string_view source) {
  return std::string(R"({"sources": [)") + std::string(source) + "]}";
}
// Builds a document that holds only a settings member with the given JSON text.
std::string with_settings(std::string_view settings) {
  return std::string(R"({"settings": )") + std::string(settings) + "}";
}

class ProjectReading : public ::testing::TestWithParam<ReadCase> {};

// The project starts with one source and with modified set by add_source. A failed read must leave
// both exactly as they were, so from_dict applies nothing from a document that fails.
TEST_P(ProjectReading, FollowsTheStrictRules) {
  const ReadCase& c = GetParam();
  QIROProject project;
  project.add_source("keep", "Keep", "/keep.wav");
  const auto before = project.sources;
  if (c.loads) {
    EXPECT_NO_THROW(project.from_dict(json_loads(c.document)));
  } else {
    EXPECT_THROW(project.from_dict(json_loads(c.document)), ProjectFormatError);
    EXPECT_EQ(project.sources, before);
    EXPECT_TRUE(project.modified);
  }
}

// A source needs exactly its six members, in any order, each of the right kind; an integer volume
// of 2 and empty strings are accepted. Settings need exactly four members, and sample_rate must be
// an integer, so 48000.0 fails. One broken source, a null settings value or a top-level array
// fails the whole read.
INSTANTIATE_TEST_SUITE_P(
    Documents, ProjectReading,
    ::testing::Values(
        ReadCase{"valid_source", with_source(kValidSource), true},
        ReadCase{"members_in_any_order",
                 with_source(
                     R"({"muted": true, "volume": 2, "position": [0.0, 0, 0], "filepath": "", "name": "", "id": ""})"),
                 true},
        ReadCase{
            "source_lacks_muted",
            with_source(R"({"id": "s1", "name": "n", "filepath": "/f.wav", "position": [0, 0, 0], "volume": 1.0})"),
            false},
        ReadCase{"source_has_extra_member",
                 with_source(R"({"id": "s1", "name": "n", "filepath": "/f", "position": [0, 0, 0], "volume": 1.0,
                                 "muted": false, "colour": "red"})"),
                 false},
        ReadCase{
            "volume_is_text",
            with_source(
                R"({"id": "s", "name": "n", "filepath": "/f", "position": [0, 0, 0], "volume": "1", "muted": false})"),
            false},
        ReadCase{"position_has_two_numbers",
                 with_source(
                     R"({"id": "s", "name": "n", "filepath": "/f", "position": [0, 0], "volume": 1, "muted": false})"),
                 false},
        ReadCase{
            "position_holds_text",
            with_source(
                R"({"id": "s", "name": "n", "filepath": "/f", "position": [0, "0", 0], "volume": 1, "muted": false})"),
            false},
        ReadCase{"muted_is_number",
                 with_source(
                     R"({"id": "s", "name": "n", "filepath": "/f", "position": [0, 0, 0], "volume": 1, "muted": 0})"),
                 false},
        ReadCase{
            "id_is_null",
            with_source(
                R"({"id": null, "name": "n", "filepath": "/f", "position": [0, 0, 0], "volume": 1, "muted": false})"),
            false},
        ReadCase{"second_source_broken", std::string(R"({"sources": [)") + kValidSource + R"(, {"id": "s2"}]})", false},
        ReadCase{"source_is_not_an_object", R"({"sources": [["s1"]]})", false},
        ReadCase{"sources_is_not_an_array", R"({"sources": {"id": "s1"}})", false},
        ReadCase{"name_is_not_text", R"({"name": 7})", false}, ReadCase{"top_level_is_an_array", "[]", false},
        ReadCase{"settings_complete",
                 with_settings(R"({"normalize": false, "export_order": 5, "master_volume": 1, "sample_rate": 44100})"),
                 true},
        ReadCase{"settings_lack_normalize",
                 with_settings(R"({"sample_rate": 48000, "master_volume": 0.8, "export_order": 3})"), false},
        ReadCase{"settings_have_extra_member",
                 with_settings(R"({"sample_rate": 48000, "master_volume": 0.8, "export_order": 3, "normalize": true,
                                   "dither": true})"),
                 false},
        ReadCase{
            "sample_rate_is_real",
            with_settings(R"({"sample_rate": 48000.0, "master_volume": 0.8, "export_order": 3, "normalize": true})"),
            false},
        ReadCase{"settings_is_null", with_settings("null"), false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- non-finite members

struct RepairCase {
  // Used as the generated test name.
  const char* label;
  // Raw JSON text spliced into the second source; it may use the NaN and Infinity tokens that
  // json_loads accepts here.
  const char* position;
  const char* volume;
  // The expected position after loading; {} is the origin, as ProjectModel.AddAndGetSources shows.
  ProjectPosition loaded_position;
  double loaded_volume;
  // The expected log messages in order, one for each replaced member; an empty list means nothing
  // was replaced.
  std::vector<std::string> warnings;
};

class ProjectNonFinite : public ::testing::TestWithParam<RepairCase> {};

TEST_P(ProjectNonFinite, LoadsWithTheMemberReplacedAWarningAndTheProjectModified) {
  const RepairCase& c = GetParam();
  // The first source is kValidSource and the second, named Pad, carries the case's position and
  // volume, so a replacement must not touch the first.
  const std::string document = std::string(R"({"sources": [)") + kValidSource +
                               R"(, {"id": "s2", "name": "Pad", "filepath": "/p.wav", "position": )" + c.position +
                               R"(, "volume": )" + c.volume + R"(, "muted": true}]})";
  // Collects every log record made while it is in scope.
  log::ScopedLogCapture capture;
  const QIROProject project = read_document(document);
  ASSERT_EQ(project.sources.size(), 2u);
  EXPECT_EQ(project.sources[0].position, (ProjectPosition{0, 1.5, 2}));  // the other source as it stands
  EXPECT_EQ(project.sources[1].position, c.loaded_position);
  EXPECT_EQ(project.sources[1].volume, c.loaded_volume);
  EXPECT_TRUE(project.sources[1].muted);
  EXPECT_EQ(capture.messages(), c.warnings);
  for (const auto& record : capture.records()) EXPECT_EQ(record.level, log::Level::Warning);
  // The project counts as modified only when at least one member was replaced.
  EXPECT_EQ(project.modified, !c.warnings.empty());
  std::vector<std::string> repaired;
  // Every replacement belongs to Pad and names one member, so there is one recorded repair for
  // each warning.
  for (const ProjectRepair& repair : project.load_repairs) {
    EXPECT_EQ(repair.source_name, "Pad");
    repaired.push_back(repair.member);
  }
  EXPECT_EQ(repaired.size(), c.warnings.size());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ProjectNonFinite,
    ::testing::Values(
        RepairCase{"NaNPosition",
                   "[NaN, 0.0, 1.0]",
                   "0.5",
                   {},
                   0.5,
                   {"Project source 'Pad' has a non-finite position [nan, 0.0, 1.0]; it loads as [0, 0, 0]"}},
        RepairCase{"InfiniteVolume",
                   "[1, 2.0, 3]",
                   "Infinity",
                   {1, 2.0, 3},
                   1.0,
                   {"Project source 'Pad' has a non-finite volume inf; it loads as 1.0"}},
        RepairCase{"Both",
                   "[0, -Infinity, 0]",
                   "NaN",
                   {},
                   1.0,
                   {"Project source 'Pad' has a non-finite position [0, -inf, 0]; it loads as [0, 0, 0]",
                    "Project source 'Pad' has a non-finite volume nan; it loads as 1.0"}},
        RepairCase{"AllFinite", "[0, 0, 0]", "0.25", {}, 0.25, {}}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.label); });

// The first source holds a NaN but the second is broken. The read throws before any warning or
// repair is recorded, so repairs are kept only when the whole document is valid.
TEST(ProjectNonFinite, ABrokenDocumentLogsNoRepair) {
  log::ScopedLogCapture capture;
  QIROProject project;
  const std::string document = R"({"sources": [{"id": "s", "name": "n", "filepath": "/f", "position": [NaN, 0, 0],
                                   "volume": 1, "muted": false}, {"id": "s2"}]})";
  EXPECT_THROW(project.from_dict(json_loads(document)), ProjectFormatError);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(project.load_repairs.empty());
}

// Duplicate ids are accepted; get_source returns the first match, or nullptr when there is none. A
// new source has the origin position and volume 1.0.
TEST(ProjectModel, AddAndGetSources) {
  QIROProject project;
  EXPECT_FALSE(project.modified);
  EXPECT_EQ(project.get_source("a"), nullptr);
  project.add_source("a", "first", "/1.wav");
  project.add_source("a", "second", "/2.wav");
  EXPECT_TRUE(project.modified);
  ASSERT_EQ(project.sources.size(), 2u);
  ASSERT_NE(project.get_source("a"), nullptr);
  EXPECT_EQ(project.get_source("a")->name, "first");
  EXPECT_EQ(project.get_source("a")->position, ProjectPosition{});
  EXPECT_EQ(project.get_source("a")->volume, 1.0);
}

// remove_source sets modified even when no source matches, and it removes every source with that
// id, keeping the order of the rest.
TEST(ProjectModel, RemoveSourceRemovesEveryMatchAndAlwaysMarksModified) {
  QIROProject project;
  project.remove_source("absent");
  EXPECT_TRUE(project.modified);

  project.add_source("a", "a1", "");
  project.add_source("b", "b", "");
  project.add_source("a", "a2", "");
  project.modified = false;
  project.remove_source("a");
  EXPECT_TRUE(project.modified);
  ASSERT_EQ(project.sources.size(), 1u);
  EXPECT_EQ(project.sources[0].id, "b");
}

// Keys that update_source does not know are ignored, and a call with only such keys leaves
// modified false. Only the first matching source changes, and an unknown id changes nothing.
TEST(ProjectModel, UpdateSourceSetsKnownFieldsOfTheFirstMatch) {
  QIROProject project;
  project.add_source("a", "a1", "/a.wav");
  project.add_source("a", "a2", "/a.wav");
  project.modified = false;

  project.update_source("a", ValueMap{{"colour", "red"}, {"loudness", 3}});
  EXPECT_FALSE(project.modified);

  project.update_source("a", ValueMap{{"volume", 0.25}, {"position", Value::position(1, 2, 3)}, {"colour", "red"}});
  EXPECT_TRUE(project.modified);
  EXPECT_EQ(project.sources[0].volume, 0.25);
  // The integers given through Value::position compare equal to these reals.
  EXPECT_EQ(project.sources[0].position, (ProjectPosition{1.0, 2.0, 3.0}));
  EXPECT_EQ(project.sources[1].volume, 1.0);

  project.modified = false;
  project.update_source("missing", ValueMap{{"volume", 0.5}});
  EXPECT_FALSE(project.modified);
}

// The kind check covers every key before anything is applied, so the valid name "b" is not set
// when "muted" has the wrong kind, and modified stays false.
TEST(ProjectModel, UpdateSourceWithAValueOfTheWrongKindChangesNothing) {
  QIROProject project;
  project.add_source("a", "a", "/a.wav");
  project.modified = false;
  EXPECT_THROW(project.update_source("a", ValueMap{{"name", "b"}, {"muted", "yes"}}), std::invalid_argument);
  EXPECT_EQ(project.sources[0].name, "a");
  EXPECT_FALSE(project.modified);
}

}  // namespace
}  // namespace qiro
