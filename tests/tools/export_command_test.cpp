/*
 * Runs `qiro export` on a saved project and checks that it writes the same .qiro bytes as the
 * application's own export path, once creation timestamps are blanked. The fixture builds three
 * sources from generated tone files. application_export repeats what the application does with
 * them: scene model, export job, export_scene. The tests also cover progress lines on a captured
 * stream, one-line exit-1 failures that leave no output, project files that cannot be read, usage
 * errors with exit 2, and how the terminal progress bar redraws.
 */
#include "tools/export_command.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/audio_engine.h"
#include "core/base/json.h"
#include "core/export_settings.h"
#include "core/project.h"
#include "core/qiro/codec/io.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_export.h"
#include "integration/scene_model.h"
#include "support/fake_audio_output.h"
#include "support/sound_file.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"
#include "tools/progress_reporter.h"

namespace qiro::tools {
namespace {

using qiro::testing::run_qiro;

// Channel c holds level / (c + 1) * sin(2 pi frequency t).
void write_tone(const std::filesystem::path& path, int sample_rate, int channels, double seconds, double frequency,
                double level) {
  // The frame count is truncated: 0.6 s at 44100 Hz gives 26460 frames.
  const auto frames = static_cast<std::size_t>(seconds * sample_rate);
  std::vector<double> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          level / (c + 1) * std::sin(2 * M_PI * frequency * static_cast<double>(i) / sample_rate);
  // Channel c is the same sine wave scaled by 1 / (c + 1), so the channels of a stereo file differ
  // only in level.
  qiro::testing::write_sound_file(path, samples, channels, sample_rate);
}

// The creation time is the only part of an export that differs between runs.
// Each layer's metadata holds one "YYYY-MM-DD hh:mm:ss" stamp; a plain search
// keeps this quick on files of many megabytes (a regex over them is not).
std::string without_creation_time(std::string bytes) {
  // Each stamp after this key is replaced by "-", which removes the only content that differs
  // between the two exports.
  const std::string key = R"("creation_time": ")";
  constexpr std::size_t stamp_length = 19;
  // The next search starts at the "-" just written, past the key, so each stamp is replaced only
  // once.
  for (std::size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at)) {
    at += key.size();
    // A key too close to the end for a full 19-character stamp is left alone, so replace never
    // reaches past the string's end.
    if (at + stamp_length <= bytes.size()) bytes.replace(at, stamp_length, "-");
  }
  return bytes;
}

// One export setup. args are extra command options. project_order is stored in the project. order,
// sample_rate, length_handling, normalize and distance_gain are what the application's export is
// given and what the file must show.
struct ExportChoice {
  const char* name;
  std::vector<std::string> args;
  std::int64_t project_order;  // saved in the project
  int order;                   // expected in the file
  int sample_rate;
  std::string length_handling;
  bool normalize;
  bool distance_gain;
};

class ExportCommandTest : public ::testing::Test {
 protected:
  // Birds is 44100 Hz mono, while Rain (stereo) and Wind (mono) are 48000 Hz, so exporting at
  // 48000 must resample Birds.
  void SetUp() override {
    write_tone(dir_ / "birds.wav", 44100, 1, 0.6, 440.0, 0.5);
    write_tone(dir_ / "rain.wav", 48000, 2, 0.4, 660.0, 0.2);
    write_tone(dir_ / "wind.wav", 48000, 1, 0.5, 220.0, 0.8);
    // Blanks around a name, integer and real positions, a muted quiet
    // source, a relative path (taken from the project's folder).
    project_.add_source("old-1", "  Birds ", "birds.wav", {Value(2), Value(0), Value(1)}, 0.3, true);
    project_.add_source("old-2", "Rain", (dir_ / "rain.wav").string(), {Value(-1.5), Value(0.5), Value(0.0)});
    project_.add_source("old-3", "Wind", (dir_ / "wind.wav").string(), {Value(0), Value(3), Value(-2)}, 2.0);
  }

  std::filesystem::path save_project(const QIROProject& project, const std::string& name = "scene.qiroproject") {
    auto path = dir_ / name;
    // Saves the project as indented JSON next to the tone files, so relative source paths resolve
    // against dir_.
    qiro::testing::write_bytes(path, json_dumps(project.to_dict(), JsonLayout::Indented));
    return path;
  }

  // What the application does with the same project: load it into the
  // scene model, then export the scene as the export dialog reads it.
  std::string application_export(const ExportChoice& choice) {
    qiro::testing::FakeAudioOutput output;
    TransparentAudioEngine registry(output);
    SamplerBridge store;
    SceneModel scene(store, registry);

    SceneExportJob job;
    for (const ProjectSource& source : project_.sources) {
      // Resolves relative paths against the project's folder, as the command is expected to.
      const std::filesystem::path path = std::filesystem::path(source.filepath).is_absolute()
                                             ? std::filesystem::path(source.filepath)
                                             : dir_ / source.filepath;
      const auto id =
          scene.add_source(path.string(), source.name, scene_position_of(source.position.to_value()).value());
      EXPECT_TRUE(id.has_value());
      scene.set_volume(*id, source.volume);
      scene.set_muted(*id, source.muted);
      const SceneSource* added = scene.find(*id);
      SceneExportSource exported;
      exported.id = *id;
      // The export name is the trimmed scene name, so "  Birds " is exported as "Birds".
      exported.export_name = trim_export_name(added->name);
      exported.position = position_value(added->position);
      exported.volume = added->volume;
      exported.muted = added->muted;
      job.sources.push_back(std::move(exported));
    }
    // Same file name as the command's output: the title is taken from it.
    std::filesystem::create_directory(dir_ / "application");
    const auto path = dir_ / "application" / "cli.qiro";
    job.settings.filename = path.string();
    job.settings.order = choice.order;
    job.settings.normalize = choice.normalize;
    job.settings.distance_gain = choice.distance_gain;
    job.settings.length_handling = choice.length_handling;
    job.sample_rate = choice.sample_rate;
    job.listener_position = Value::position(0.0, 0.0, 0.0);
    // Fills the job's audio from the sampler store that the scene loaded the files into.
    read_stored_audio(store, job);
    const SceneExportResult result = export_scene(job, {});
    // A failed export would make the byte comparison below meaningless, so its error is reported
    // here.
    EXPECT_TRUE(result.written) << result.error;
    return qiro::testing::read_bytes(path);
  }

  qiro::testing::TempDir dir_;
  QIROProject project_;
};

class ExportMatchesApplication : public ExportCommandTest, public ::testing::WithParamInterface<ExportChoice> {};

TEST_P(ExportMatchesApplication, SameBytesExceptCreationTime) {
  const ExportChoice choice = GetParam();
  // The project's stored order is set per case before saving, to test how it interacts with
  // --order.
  project_.settings.export_order = choice.project_order;
  const auto project = save_project(project_);
  std::vector<std::string> args{"export", project.string(), "-o", (dir_ / "cli.qiro").string()};
  args.insert(args.end(), choice.args.begin(), choice.args.end());
  const auto result = run_qiro(args);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.empty());

  const std::string cli_bytes = qiro::testing::read_bytes(dir_ / "cli.qiro");
  const std::string cli_scene = without_creation_time(cli_bytes);
  const std::string application_scene = without_creation_time(application_export(choice));
  // Equal sizes first, so std::mismatch can walk the command's bytes against the application's
  // without running past the end.
  ASSERT_EQ(cli_scene.size(), application_scene.size());
  const auto mismatch = std::mismatch(cli_scene.begin(), cli_scene.end(), application_scene.begin());
  // On failure, prints the offset of the first differing byte.
  EXPECT_TRUE(mismatch.first == cli_scene.end()) << "first difference at byte " << (mismatch.first - cli_scene.begin());

  const codec::QIROFileReader reader(dir_ / "cli.qiro");
  EXPECT_EQ(reader.get_file_info().order, static_cast<std::uint32_t>(choice.order));
  EXPECT_EQ(reader.get_file_info().sample_rate, static_cast<std::uint32_t>(choice.sample_rate));
  // Birds is muted.
  EXPECT_EQ(reader.get_layer_names(), (std::vector<std::string>{"Rain", "Wind"}));
  const Value& rain = reader.get_layer_metadata("Rain");
  // Rain's integer and real positions are written as JSON reals, with the listener at the origin.
  EXPECT_EQ(json_dumps(*rain.get("position")), "[-1.5, 0.5, 0.0]");
  EXPECT_EQ(json_dumps(*rain.get("listener_spawn_position")), "[0.0, 0.0, 0.0]");
  // source_count is 2, the number of layers written, because muted Birds is left out.
  EXPECT_EQ(rain.get("source_count")->as_int(), 2);
}

// A project order of 2 gives 3 because the command offers no order 2, while --order overrides
// whatever order the project stores.
INSTANTIATE_TEST_SUITE_P(
    Options, ExportMatchesApplication,
    ::testing::Values(ExportChoice{"Defaults", {}, 3, 3, 48000, "pad", true, false},
                      ExportChoice{"TheProjectsOrder", {}, 1, 1, 48000, "pad", true, false},
                      ExportChoice{"AnUnofferedProjectOrderGivesTheDefault", {}, 2, 3, 48000, "pad", true, false},
                      ExportChoice{
                          "Order1TrimmedUnnormalizedWithDistanceGain",
                          {"--order", "1", "--rate", "44100", "--length", "trim", "--no-normalize", "--distance-gain"},
                          3,
                          1,
                          44100,
                          "trim",
                          false,
                          true},
                      ExportChoice{"OrderFlagWinsOverTheProjects", {"--order", "3"}, 1, 3, 48000, "pad", true, false},
                      ExportChoice{"Order5At96kNormalized",
                                   {"--order", "5", "--rate", "96000", "--normalize"},
                                   3,
                                   5,
                                   96000,
                                   "pad",
                                   true,
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportCommandTest, ReportsProgressAsPlainLinesWhenNotATerminal) {
  // With Birds unmuted, all three sources are exported, so the lines show counts out of 3 and
  // Birds is resampled from 44100 Hz.
  project_.sources[0].muted = false;
  // The output path has no extension, and the command adds ".qiro".
  const auto result = run_qiro({"export", save_project(project_).string(), "-o", (dir_ / "scene").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "scene.qiro"));
  // Captured stderr is not a terminal, so each progress step is printed as its own "[ nn%]" line
  // instead of a redrawn bar.
  for (const char* line :
       {"[ 10%] Preparing sources...\n", "[ 30%] Creating spatial mix...\n", "[ 30%] Resampling: Birds (1/3)\n",
        "[ 51%] Processed: Rain (2/3)\n", "[100%] Export complete\n"})
    EXPECT_NE(result.err.find(line), std::string::npos) << line;
}

// change edits the project or the files in the folder before the project is saved.
struct FailureCase {
  const char* name;
  std::function<void(QIROProject&, const std::filesystem::path&)> change;
  const char* message;
};

class ExportFailures : public ExportCommandTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExportFailures, ExitOneWithOneLineAndNoFile) {
  // The change runs before save_project, so edits to project_ reach the saved file.
  GetParam().change(project_, dir_.path());
  const auto result = run_qiro({"export", save_project(project_).string(), "-o", (dir_ / "out.qiro").string()});
  EXPECT_EQ(result.exit_code, 1);
  // The last error line must start with the command prefix and the case's message.
  EXPECT_EQ(result.last_error_line().rfind(std::string("qiro export: ") + GetParam().message, 0), 0u) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.qiro"));
}

// " Rain\t" trims to "Rain", which clashes with source 2. A name of only blanks trims to empty,
// and the message quotes it untrimmed. Overwriting rain.wav with text gives a file that cannot be
// decoded.
INSTANTIATE_TEST_SUITE_P(
    Scenes, ExportFailures,
    ::testing::Values(
        FailureCase{"EmptyProject", [](QIROProject& p, const auto&) { p.sources.clear(); },
                    "Please add audio sources before exporting."},
        FailureCase{"DuplicateName", [](QIROProject& p, const auto&) { p.sources[2].name = " Rain\t"; },
                    "Export name 'Rain' is used by multiple sources. Each source must have a unique export name."},
        FailureCase{"EmptyName", [](QIROProject& p, const auto&) { p.sources[1].name = "   "; },
                    "Export name for '   ' cannot be empty."},
        FailureCase{"UndecodableAudio",
                    [](QIROProject&, const std::filesystem::path& dir) {
                      qiro::testing::write_bytes(dir / "rain.wav", "RIFF but not really a wave file");
                    },
                    "Cannot load audio file "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportCommandTest, MissingAudioFileIsNamed) {
  std::filesystem::remove(dir_ / "wind.wav");
  const auto result = run_qiro({"export", save_project(project_).string(), "-o", (dir_ / "out.qiro").string()});
  EXPECT_EQ(result.exit_code, 1);
  // The message gives the resolved path and the project's name for the source.
  EXPECT_EQ(result.last_error_line(),
            "qiro export: Audio file not found: " + (dir_ / "wind.wav").string() + " (source 'Wind')");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.qiro"));
}

// A named pipe or a device among the sources once made the export wait
// forever; an empty path once named the project's folder.
TEST_F(ExportCommandTest, SourcesThatNameNoRegularFileFailAtOnceSayingWhy) {
  // Each case puts something at wind.wav that is not a regular file, or clears Wind's path.
  const std::string wind = (dir_ / "wind.wav").string();
  struct Case {
    std::function<void()> make;
    std::string message;
  };
  const Case cases[] = {
      {[&] { ::mkfifo(wind.c_str(), 0600); }, "Cannot load audio file " + wind +
                                                  " (source 'Wind'): Cannot read file: " + wind +
                                                  " is not a regular file (a named pipe)"},
      {[&] { std::filesystem::create_symlink("/dev/zero", wind); }, "Cannot load audio file " + wind +
                                                                        " (source 'Wind'): Cannot read file: " + wind +
                                                                        " is not a regular file (a device)"},
      {[&] { project_.sources[2].filepath.clear(); }, "Audio file not found: no file path is given (source 'Wind')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Removes whatever the previous case left at wind.wav, so mkfifo and create_symlink can create
    // their entries.
    std::filesystem::remove(wind);
    // The first two cases put a pipe and a device link at wind.wav. The third clears the path in
    // the project, so the file is never looked up.
    c.make();
    const auto result = run_qiro({"export", save_project(project_).string(), "-o", (dir_ / "out.qiro").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.last_error_line(), "qiro export: " + c.message);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.qiro"));
  }
}

TEST_F(ExportCommandTest, CompositionFailureGivesItsOwnErrorText) {
  // The missing "missing" folder makes the output impossible to create, and the error must say so.
  const auto result =
      run_qiro({"export", save_project(project_).string(), "-o", (dir_ / "missing" / "out.qiro").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.last_error_line().rfind("qiro export: Cannot create " + (dir_ / "missing").string(), 0), 0u)
      << result.err;
}

TEST_F(ExportCommandTest, UnreadableProjectsFail) {
  // broken is valid JSON with a source that has only an id; garbage is not JSON at all.
  qiro::testing::write_bytes(dir_ / "broken.qiroproject", "{\"sources\": [{\"id\": \"a\"}]}");
  qiro::testing::write_bytes(dir_ / "garbage.qiroproject", "not json");
  // Deep enough to overflow the stack of a reader without a nesting limit.
  qiro::testing::write_bytes(dir_ / "deep.qiroproject",
                             "{\"sources\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  struct Case {
    std::filesystem::path project;
    std::string message;
  };
  const Case cases[] = {
      {dir_ / "none.qiroproject", "Project file not found: " + (dir_ / "none.qiroproject").string()},
      {dir_ / "broken.qiroproject", "Cannot read project " + (dir_ / "broken.qiroproject").string()},
      {dir_ / "garbage.qiroproject", "Cannot read project " + (dir_ / "garbage.qiroproject").string()},
      {dir_ / "deep.qiroproject",
       "Cannot read project " + (dir_ / "deep.qiroproject").string() + ": Nesting deeper than 512 levels"}};
  for (const auto& c : cases) {
    const auto result = run_qiro({"export", c.project.string(), "-o", (dir_ / "out.qiro").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.last_error_line().rfind("qiro export: " + c.message, 0), 0u) << result.err;
  }
  // None of the four projects may produce an output file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.qiro"));
}

TEST(ExportCommandUsage, BadOptionsAreUsageErrors) {
  // The cases are: no -o, no project, orders and rates the command does not offer, an unknown
  // length mode, and a non-numeric order. All of them must exit 2.
  const std::vector<std::vector<std::string>> cases{{"export", "p.qiroproject"},
                                                    {"export", "-o", "x.qiro"},
                                                    {"export", "p.qiroproject", "-o", "x.qiro", "--order", "2"},
                                                    {"export", "p.qiroproject", "-o", "x.qiro", "--rate", "22050"},
                                                    {"export", "p.qiroproject", "-o", "x.qiro", "--length", "loop"},
                                                    {"export", "p.qiroproject", "-o", "x.qiro", "--order", "three"}};
  for (const auto& args : cases) EXPECT_EQ(run_qiro(args).exit_code, 2) << args.back();
  EXPECT_EQ(run_qiro({"export", "--help"}).exit_code, 0);
}

TEST(ProgressReporter, BarRedrawsInPlaceAndEndsItsLine) {
  std::ostringstream out;
  {
    // The braces end the reporter's life before out is read, so whatever it writes when destroyed
    // is part of the checked text.
    ProgressReporter bar(out, ProgressReporter::Style::Bar);
    bar.update(50, "Loading: Birds (1/2)");
    bar.update(140, "done");
  }
  // The 30-character bar shows 15 '#' at 50%. Each redraw starts with \r and ends with \x1b[K to
  // erase leftover text. The update of 140 is shown as 100%, and the line ends with one newline.
  EXPECT_EQ(out.str(),
            "\r[###############---------------]  50% Loading: Birds (1/2)\x1b[K"
            "\r[##############################] 100% done\x1b[K\n");
}

}  // namespace
}  // namespace qiro::tools
