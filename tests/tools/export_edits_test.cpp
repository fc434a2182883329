// `qiro export` of a project whose sources carry edits: the edits are done
// again on the decoded audio, so the file is the one the application writes
// for the edited scene.

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio_engine.h"
#include "core/base/json.h"
#include "core/project.h"
#include "integration/audio_edits.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "support/fake_audio_output.h"
#include "support/sound_file.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"

namespace qiro::tools {
namespace {

std::string without_creation_time(const std::string& bytes) {
  // Replaces the creation_time value (date and time to the second) with "-", so two files written
  // at different moments can still be compared byte for byte.
  static const std::regex time(R"("creation_time": "\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")");
  return std::regex_replace(bytes, time, R"("creation_time": "-")");
}

TEST(ExportOfEditedSources, DoesTheProjectsEditsAsTheApplicationDid) {
  qiro::testing::TempDir dir;
  const std::filesystem::path tone = dir / "kick.wav";
  // 24000 samples at 48000 Hz make 0.5 s of sine at amplitude 0.5.
  std::vector<double> samples(24000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5 * std::sin(0.05 * static_cast<double>(i));
  qiro::testing::write_sound_file(tone, samples, 1, 48000);
  // The three edits are applied in this order, each to the audio the previous one left, on both
  // paths below.
  const std::vector<audio_edits::Edit> edits{{audio_edits::Edit::Kind::Gain, -6.0},
                                             {audio_edits::Edit::Kind::Trim, 0.0, 0.3},
                                             {audio_edits::Edit::Kind::InsertSilence, 0.0, 0.1, 0.05}};

  // The application: the source added, edited as the processing panel does,
  // and exported as the export dialog does (no level normalisation).
  qiro::testing::FakeAudioOutput output;
  TransparentAudioEngine registry(output);
  SamplerBridge store;
  SceneModel scene(store, registry);
  const std::string id = scene.add_source(tone.string(), "Kick", {1.0, 0.0, 2.0}).value();
  for (const audio_edits::Edit& edit : edits) {
    // scene.audio(id) returns the audio as the earlier edits left it. The edit is also passed as
    // the record that to_value makes, the same record the saved project lists for the source.
    ASSERT_TRUE(
        scene.replace_audio(id, audio_edits::apply(*scene.audio(id), 48000, edit).audio, audio_edits::to_value(edit)));
  }
  std::filesystem::create_directory(dir / "application");
  const std::filesystem::path application = dir / "application" / "out.qiro";
  // The position, volume and name match the ones the saved project gives its source, so both paths
  // describe the same scene.
  ASSERT_TRUE(store.create_qiro_composition({Value(ValueMap{{"id", Value(id)},
                                                            {"position", position_value({1.0, 0.0, 2.0})},
                                                            {"volume", Value(1.0)},
                                                            {"export_name", Value("Kick")}})},
                                            application.string(), 3, 48000, Value::position(0.0, 0.0, 0.0), false,
                                            "pad"));

  // The saved project, exported by the command line.
  QIROProject project;
  project.add_source("k1", "Kick", tone.string(), {Value(1.0), Value(0.0), Value(2.0)});
  std::vector<Value> records;
  for (const audio_edits::Edit& edit : edits) records.push_back(audio_edits::to_value(edit));
  // The edit records are keyed by the project's source id and kept in application order.
  project.edits.set("k1", Value::list(records));
  qiro::testing::write_bytes(dir / "song.qiroproject", json_dumps(project.to_dict(), JsonLayout::Indented));
  // --no-normalize matches the application's export, which applies no level normalisation.
  const auto result = qiro::testing::run_qiro(
      {"export", (dir / "song.qiroproject").string(), "-o", (dir / "out.qiro").string(), "--no-normalize"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // The whole files must be identical once the timestamp is masked: headers, layer order and every
  // sample.
  EXPECT_EQ(without_creation_time(qiro::testing::read_bytes(dir / "out.qiro")),
            without_creation_time(qiro::testing::read_bytes(application)));
}

}  // namespace
}  // namespace qiro::tools
