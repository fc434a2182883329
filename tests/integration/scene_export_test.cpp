#include "integration/scene_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/qiro/codec/io.h"
#include "integration/audio_fixtures.h"
#include "integration/level_normalization.h"
#include "integration/sampler_bridge.h"
#include "support/streamed_layers.h"
#include "support/temp_dir.h"

namespace qiro {
namespace {

using testing::FreshState;

class SceneExportTest : public ::testing::Test {
 protected:
  std::string add(const std::string& file, double amplitude) {
    const auto frames = static_cast<std::size_t>(0.5 * 48000);
    testing::write_sound_file(dir_ / file, testing::sine_samples(frames, 1, 48000, 440.0, amplitude), 1, 48000,
                              SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    return store_.add_audio_to_project((dir_ / file).string()).value_or("");
  }

  SceneExportJob job_for(const std::vector<std::pair<std::string, std::string>>& id_and_name) {
    SceneExportJob job;
    for (const auto& [id, name] : id_and_name) {
      SceneExportSource source;
      source.id = id;
      source.export_name = name;
      source.position = Value::position(1.0, 0.0, 2.0);
      job.sources.push_back(std::move(source));
    }
    job.settings.filename = (dir_ / "scene").string();
    job.sample_rate = 48000;
    read_stored_audio(store_, job);
    return job;
  }

  FreshState fresh_state_;
  testing::TempDir dir_;
  SamplerBridge store_;
  std::vector<std::string> layer_names_;
};

TEST_F(SceneExportTest, ReportsEveryFigureAndExportsTheBuffersReadBeforehand) {
  const std::string quiet = add("quiet.wav", 0.1);
  const std::string loud = add("loud.wav", 0.8);
  store_.set_layered_export([this](const StreamedLayers& layers, const std::string& filename, auto&&...) {
    layer_names_ = testing::make_all_layers(layers).keys();
    return filename + ".qiro";
  });
  const AudioBufferPtr quiet_buffer = store_.get_source_audio(quiet);
  const SceneExportJob job = job_for({{quiet, "Quiet"}, {loud, "Loud"}});
  // The scene may change once the job is read: the job keeps what it read.
  store_.remove_source(loud);

  std::vector<std::pair<int, std::string>> figures;
  const SceneExportResult result =
      export_scene(job, [&](int percent, const std::string& label) { figures.emplace_back(percent, label); });

  ASSERT_TRUE(result.written) << result.error;
  EXPECT_EQ(result.output_path, (dir_ / "scene.qiro").string());
  EXPECT_EQ(layer_names_, (std::vector<std::string>{"Quiet", "Loud"}));
  const std::vector<std::pair<int, std::string>> expected{{10, "Preparing sources..."}, {30, "Creating spatial mix..."},
                                                          {30, "Loading: Quiet (1/2)"}, {30, "Processed: Quiet (1/2)"},
                                                          {62, "Loading: Loud (2/2)"},  {62, "Processed: Loud (2/2)"}};
  EXPECT_EQ(figures, expected);
  // Normalisation evened out the shared buffers in place: both now sit at the mean level.
  EXPECT_NEAR(rms_level(*quiet_buffer), rms_level(*job.sources[1].audio), 1e-9);
}

TEST_F(SceneExportTest, FailureGivesTheReasonAndNoFile) {
  const std::string id = add("tone.wav", 0.5);
  store_.set_layered_export([](auto&&...) -> std::string { throw std::runtime_error("disk full"); });
  SceneExportJob job = job_for({{id, "Tone"}, {"no-such-id", "Ghost"}});
  job.settings.normalize = false;
  const SceneExportResult result = export_scene(job, {});
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.error, "disk full");
  EXPECT_TRUE(result.output_path.empty());

  job.sources.erase(job.sources.begin());  // only the unknown id is left
  EXPECT_EQ(export_scene(job, {}).error, "No audio sources available for export");
}

TEST_F(SceneExportTest, ABufferChangedDuringTheExportDoesNotReachTheFile) {
  const std::string first = add("first.wav", 0.3);
  const std::string second = add("second.wav", 0.6);
  const AudioBufferPtr second_buffer = store_.get_source_audio(second);
  const auto export_to = [&](const std::string& name) {
    SceneExportJob job = job_for({{first, "First"}, {second, "Second"}});
    job.settings.filename = (dir_ / name).string();
    job.settings.normalize = false;
    const SceneExportResult result = export_scene(job, {});
    EXPECT_TRUE(result.written) << result.error;
    return result.output_path;
  };
  store_.set_layered_export(standard_layered_export());
  const std::string before = export_to("before");

  // Once the first layer is made, the second source is edited the two ways
  // the application does it: a new buffer in the store (the processing
  // panel) and new samples published in the shared buffer (level changes).
  store_.set_layered_export([&](const StreamedLayers& layers, auto&&... rest) {
    StreamedLayers edited = layers;
    edited[0].make_audio = [&, make = layers[0].make_audio] {
      AudioBufferPtr audio = make();
      store_.update_source_audio(second, AudioBuffer::make_1d(std::vector<double>(second_buffer->frames(), 0.25)));
      second_buffer->scale_in_place(0.0);
      return audio;
    };
    return save_streamed_audio_as_qiro(edited, rest...);
  });
  const std::string during = export_to("during");

  const codec::QIROFileReader expected(before);
  const codec::QIROFileReader written(during);
  EXPECT_TRUE((written.read_layer("Second").array() == expected.read_layer("Second").array()).all());
  EXPECT_TRUE((written.read_layer("First").array() == expected.read_layer("First").array()).all());
}

class SceneExportCancel : public SceneExportTest, public ::testing::WithParamInterface<RenderFormat> {};

// Stopped once the first source is made, in every format: the folder holds
// what it held before (no file, no temporary file).
TEST_P(SceneExportCancel, LeavesTheFolderAsItWas) {
  const std::string first = add("first.wav", 0.3);
  const std::string second = add("second.wav", 0.6);
  store_.set_layered_export(standard_layered_export());
  SceneExportJob job = job_for({{first, "First"}, {second, "Second"}});
  job.render.format = GetParam();
  job.render.hrtf_path = QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa";
  job.settings.order = 1;
  job.cancel = std::make_shared<CancelFlag>();
  const auto before = std::distance(std::filesystem::directory_iterator(dir_.path()), {});
  std::vector<std::string> labels;
  const SceneExportResult result = export_scene(job, [&](int, const std::string& label) {
    labels.push_back(label);
    if (label == "Processed: First (1/2)") job.cancel->cancel();
  });
  EXPECT_FALSE(result.written);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.error, "Cancelled");
  EXPECT_EQ(labels.back(), "Processed: First (1/2)");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), before);
}

INSTANTIATE_TEST_SUITE_P(Formats, SceneExportCancel, ::testing::ValuesIn(kRenderFormats),
                         [](const auto& info) { return std::string(render_format_name(info.param)); });

}  // namespace
}  // namespace qiro
