/*
 * Integration tests for export_scene. Each test adds sine-wave files to a SamplerBridge, builds a
 * SceneExportJob whose audio is read from the store by read_stored_audio, and runs export_scene
 * with an optional progress callback. The layered-export hook set on the store does the writing.
 * Tests swap in lambdas that capture layer names, throw, or edit buffers mid-export, or use
 * standard_layered_export and read the file back through QIROFileReader. The same fixture also
 * checks scene_layer_gains and export_result_text. Fixture members are built in declaration order,
 * so fresh_state_ exists before the temp dir and the store.
 */
#include "integration/scene_export.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/qiro/codec/io.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "support/streamed_layers.h"
#include "support/temp_dir.h"

namespace qiro {
namespace {

using testing::FreshState;

class SceneExportTest : public ::testing::Test {
 protected:
  // Writes half a second (0.5 × 48000 = 24000 frames) of mono 440 Hz float WAV at the given
  // amplitude, then adds it to the project. If adding fails the result is an empty string, and
  // later lookups of that id simply find nothing.
  std::string add(const std::string& file, double amplitude) {
    const auto frames = static_cast<std::size_t>(0.5 * 48000);
    testing::write_sound_file(dir_ / file, testing::sine_samples(frames, 1, 48000, 440.0, amplitude), 1, 48000,
                              SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    return store_.add_audio_to_project((dir_ / file).string()).value_or("");
  }

  // Sources keep the order of the pairs, and every one sits at (1, 0, 2). read_stored_audio runs
  // last, after the sources are listed, so the job holds the audio the store had at that moment.
  // Tests that change volume, filename or normalize afterwards do not read the audio again.
  SceneExportJob job_for(const std::vector<std::pair<std::string, std::string>>& id_and_name) {
    SceneExportJob job;
    for (const auto& [id, name] : id_and_name) {
      SceneExportSource source;
      source.id = id;
      source.export_name = name;
      source.position = Value::position(1.0, 0.0, 2.0);
      job.sources.push_back(std::move(source));
    }
    // The name has no extension: the layered export decides the final path, as the capturing
    // lambda below does by appending ".qiro".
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
  // Writes nothing: it records the layer names in order and returns the path it would have used,
  // so this test checks only naming, order and progress.
  store_.set_layered_export([this](const StreamedLayers& layers, const std::string& filename, auto&&...) {
    layer_names_ = testing::make_all_layers(layers).keys();
    return filename + ".qiro";
  });
  const SceneExportJob job = job_for({{quiet, "Quiet"}, {loud, "Loud"}});
  // The scene may change once the job is read: the job keeps what it read.
  store_.remove_source(loud);

  std::vector<std::pair<int, std::string>> figures;
  const SceneExportResult result =
      export_scene(job, [&](int percent, const std::string& label) { figures.emplace_back(percent, label); });

  ASSERT_TRUE(result.written) << result.error;
  EXPECT_EQ(result.output_path, (dir_ / "scene.qiro").string());
  EXPECT_EQ(layer_names_, (std::vector<std::string>{"Quiet", "Loud"}));
  // The percent stays the same for a source's Loading and Processed labels. With two sources the
  // first is reported at 30 and the second at 62; each label carries the position and the count.
  const std::vector<std::pair<int, std::string>> expected{{10, "Preparing sources..."}, {30, "Creating spatial mix..."},
                                                          {30, "Loading: Quiet (1/2)"}, {30, "Processed: Quiet (1/2)"},
                                                          {62, "Loading: Loud (2/2)"},  {62, "Processed: Loud (2/2)"}};
  EXPECT_EQ(figures, expected);
}

// Bit patterns of every sample, so that any change shows.
std::vector<std::uint64_t> sample_bits(const AudioBuffer& audio) {
  // bit_cast makes the comparison exact: as doubles, NaN never equals itself and -0.0 equals 0.0,
  // so a double comparison could hide a change.
  std::vector<std::uint64_t> bits;
  for (const double x : audio.to_double()) bits.push_back(std::bit_cast<std::uint64_t>(x));
  return bits;
}

// Root mean square of a layer's first (omnidirectional) channel.
double w_level(const codec::QIROFileReader& reader, const std::string& layer) {
  const codec::AmbisonicSignalF signal = reader.read_layer(layer);
  // Row 0 is cast to double before squaring so the mean of squares is summed in double precision;
  // its square root is the RMS.
  return std::sqrt(signal.row(0).cast<double>().array().square().mean());
}

// Normalising evens out the levels in the file only: the stored audio (which
// the preview, the player and later edits read) keeps every sample.
TEST_F(SceneExportTest, NormalizingLeavesTheStoredAudioAsItWas) {
  const std::string loud = add("loud.wav", 0.5);
  const std::string quiet = add("quiet.wav", 0.05);
  store_.set_layered_export(standard_layered_export());
  const AudioBufferPtr loud_buffer = store_.get_source_audio(loud);
  const AudioBufferPtr quiet_buffer = store_.get_source_audio(quiet);
  // Kept to show afterwards that the buffer was not given new storage, not only that its samples
  // match.
  const auto loud_storage = loud_buffer->storage();
  const std::vector<std::uint64_t> loud_before = sample_bits(*loud_buffer);
  const std::vector<std::uint64_t> quiet_before = sample_bits(*quiet_buffer);

  const SceneExportJob job = job_for({{loud, "Loud"}, {quiet, "Quiet"}});
  // The test relies on normalize being on in a job as job_for builds it.
  ASSERT_TRUE(job.settings.normalize);
  const SceneExportResult result = export_scene(job, {});
  ASSERT_TRUE(result.written) << result.error;

  EXPECT_EQ(sample_bits(*loud_buffer), loud_before);
  EXPECT_EQ(sample_bits(*quiet_buffer), quiet_before);
  EXPECT_EQ(loud_buffer->storage(), loud_storage);  // not even republished
  const codec::QIROFileReader reader(result.output_path);
  // Before export the amplitudes differ tenfold (0.5 against 0.05); after levelling, the W-channel
  // RMS of the two layers must match to within 1e-6.
  EXPECT_NEAR(w_level(reader, "Loud") / w_level(reader, "Quiet"), 1.0, 1e-6);
}

// One gain scenario: the sine amplitude and volume of each source, whether levelling is on, and
// the gain expected for each source, in source order.
struct GainCase {
  const char* name;
  std::vector<double> amplitudes;  // of each source's sine; 0 is silence
  std::vector<double> volumes;
  bool normalize;
  std::vector<double> gains;
};

class SceneLayerGains : public SceneExportTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(SceneLayerGains, AreTheVolumeTimesTheLevellingGain) {
  const GainCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> sources;
  for (std::size_t i = 0; i < c.amplitudes.size(); ++i) {
    const std::string name = "s" + std::to_string(i);
    sources.emplace_back(add(name + ".wav", c.amplitudes[i]), name);
  }
  SceneExportJob job = job_for(sources);
  // Volumes are set after job_for, so sources[i] is the i-th pair given above.
  for (std::size_t i = 0; i < c.volumes.size(); ++i) job.sources[i].volume = c.volumes[i];
  // Worked case LevellingAlone: levels 0.1/√2 and 0.3/√2 have a mean of 0.2/√2, so the gains are
  // 0.2/0.1 = 2 and 0.2/0.3 = 2/3. VolumeTimesLevelling multiplies these by 0.25 and 0.5, giving
  // 0.5 and 1/3. In SilenceKeepsItsVolume the silent source is left out of the mean (still 0.2/√2)
  // and gets its volume 0.5 alone.
  const std::vector<double> gains = scene_layer_gains(job.sources, c.normalize);
  ASSERT_EQ(gains.size(), c.gains.size());
  for (std::size_t i = 0; i < gains.size(); ++i) EXPECT_NEAR(gains[i], c.gains[i], 1e-6) << i;
}

// Sine levels are about amplitude / sqrt(2): amplitudes 0.1 and 0.3 have the mean
// level of amplitude 0.2.
INSTANTIATE_TEST_SUITE_P(
    Scenes, SceneLayerGains,
    ::testing::Values(GainCase{"VolumesAlone", {0.1, 0.3}, {0.25, 2.0}, false, {0.25, 2.0}},
                      GainCase{"LevellingAlone", {0.1, 0.3}, {1.0, 1.0}, true, {2.0, 2.0 / 3.0}},
                      GainCase{"VolumeTimesLevelling", {0.1, 0.3}, {0.25, 0.5}, true, {0.5, 1.0 / 3.0}},
                      GainCase{"SilenceKeepsItsVolume", {0.1, 0.0, 0.3}, {1.0, 0.5, 1.0}, true, {2.0, 0.5, 2.0 / 3.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The layer of a source at volume 0.25 is a quarter of its layer at volume
// 1, sample for sample, with and without levelling.
TEST_F(SceneExportTest, VolumeScalesTheLayerSampleForSample) {
  const std::string tone = add("tone.wav", 0.5);
  const std::string other = add("other.wav", 0.2);
  store_.set_layered_export(standard_layered_export());
  for (const bool normalize : {false, true}) {
    SCOPED_TRACE(normalize);
    // Each export builds a fresh job and writes to its own file name, so the unit and quarter
    // files both stay readable.
    const auto export_at = [&](double volume, const std::string& name) {
      SceneExportJob job = job_for({{tone, "Tone"}, {other, "Other"}});
      job.sources[0].volume = volume;
      job.settings.normalize = normalize;
      job.settings.filename = (dir_ / name).string();
      const SceneExportResult result = export_scene(job, {});
      EXPECT_TRUE(result.written) << result.error;
      return result.output_path;
    };
    const codec::QIROFileReader unit(export_at(1.0, "unit"));
    const codec::QIROFileReader quarter(export_at(0.25, "quarter"));
    // Shows the tone layer is not silent, so the exact comparison below cannot pass as zeros equal
    // to zeros.
    EXPECT_GT(unit.read_layer("Tone").cwiseAbs().maxCoeff(), 0.1f);
    // Exact equality, not near: the quarter-volume layer is the unit layer times 0.25 in float,
    // sample for sample.
    EXPECT_EQ(quarter.read_layer("Tone"), unit.read_layer("Tone") * 0.25f);
    // The other source's layer is unchanged, with levelling on too, so one source's volume does
    // not shift another's levelling gain.
    EXPECT_EQ(quarter.read_layer("Other"), unit.read_layer("Other"));
  }
}

TEST_F(SceneExportTest, MutedSourcesAreLeftOutOfTheFileAndTheLevelling) {
  const std::string heard = add("heard.wav", 0.5);
  const std::string muted = add("muted.wav", 0.05);
  store_.set_layered_export(standard_layered_export());
  SceneExportJob job = job_for({{heard, "Heard"}, {muted, "Muted"}});
  // Muting in the job alone is enough; the store is not told.
  job.sources[1].muted = true;
  std::vector<std::pair<int, std::string>> figures;
  const SceneExportResult result =
      export_scene(job, [&](int percent, const std::string& label) { figures.emplace_back(percent, label); });
  ASSERT_TRUE(result.written) << result.error;
  const codec::QIROFileReader reader(result.output_path);
  EXPECT_EQ(reader.get_layer_names(), std::vector<std::string>{"Heard"});
  // The layer's metadata counts only sources that were written.
  EXPECT_EQ(reader.get_layer_metadata("Heard").get("source_count")->as_int(), 1);
  // The muted source adds no progress step, and the count reads 1/1, not 1/2.
  EXPECT_EQ(figures.back(), (std::pair<int, std::string>{30, "Processed: Heard (1/1)"}));

  // Alone in the levelling, the heard source keeps its level.
  job.sources.pop_back();
  job.settings.normalize = false;
  job.settings.filename = (dir_ / "alone").string();
  const codec::QIROFileReader alone(export_scene(job, {}).output_path);
  EXPECT_EQ(reader.read_layer("Heard"), alone.read_layer("Heard"));

  // job_for reads the muted source's audio again; the job now has one source, and it is muted.
  job = job_for({{muted, "Muted"}});
  job.sources[0].muted = true;
  job.settings.filename = (dir_ / "none").string();
  const SceneExportResult nothing = export_scene(job, {});
  EXPECT_FALSE(nothing.written);
  EXPECT_EQ(nothing.error, "Every source is muted: nothing to export");
  // The refusal happens before anything is written.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.qiro"));
}

TEST_F(SceneExportTest, FailureGivesTheReasonAndNoFile) {
  const std::string id = add("tone.wav", 0.5);
  // The exception's message becomes result.error, and output_path stays empty.
  store_.set_layered_export([](auto&&...) -> std::string { throw std::runtime_error("disk full"); });
  // The unknown id does not stop the export here: with one known source, writing is reached and
  // the hook's throw is what fails it.
  SceneExportJob job = job_for({{id, "Tone"}, {"no-such-id", "Ghost"}});
  job.settings.normalize = false;
  const SceneExportResult result = export_scene(job, {});
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.error, "disk full");
  EXPECT_TRUE(result.output_path.empty());

  job.sources.erase(job.sources.begin());  // only the unknown id is left
  // With no known source left, the export stops with this message before calling the hook.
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
    // The original make_audio is copied into the capture, so the replacement calls the original
    // rather than itself.
    edited[0].make_audio = [&, make = layers[0].make_audio] {
      AudioBufferPtr audio = make();
      // Puts a new all-0.25 buffer of the same length into the store for the second source.
      store_.update_source_audio(second, AudioBuffer::make_1d(std::vector<double>(second_buffer->frames(), 0.25)));
      // Zeroes the shared buffer the store handed out earlier.
      second_buffer->scale_in_place(0.0);
      return audio;
    };
    // Forwards the edited layers and the remaining arguments unchanged to the real saver.
    return save_streamed_audio_as_qiro(edited, rest...);
  });
  const std::string during = export_to("during");

  const codec::QIROFileReader expected(before);
  const codec::QIROFileReader written(during);
  // Elementwise comparison through array(): both layers must equal the export made before any
  // edit.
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
  // An HRTF file and order 1 are set so that every format in kRenderFormats can render.
  job.render.hrtf_path = QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa";
  job.settings.order = 1;
  // The flag is shared with the export; the progress callback sets it from inside export_scene.
  job.cancel = std::make_shared<CancelFlag>();
  // Counts the folder's entries before the export, to compare with afterwards.
  const auto before = std::distance(std::filesystem::directory_iterator(dir_.path()), {});
  std::vector<std::string> labels;
  const SceneExportResult result = export_scene(job, [&](int, const std::string& label) {
    labels.push_back(label);
    if (label == "Processed: First (1/2)") job.cancel->cancel();
  });
  EXPECT_FALSE(result.written);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.error, "Cancelled");
  // No further progress is reported once the flag is set.
  EXPECT_EQ(labels.back(), "Processed: First (1/2)");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), before);
}

// One instance for each entry of kRenderFormats, named by render_format_name.
INSTANTIATE_TEST_SUITE_P(Formats, SceneExportCancel, ::testing::ValuesIn(kRenderFormats),
                         [](const auto& info) { return std::string(render_format_name(info.param)); });

// The report of a written file: its facts one a line, and with a loudness
// target what was reached (or that there was nothing to measure).
TEST(ExportResultText, GivesTheFileAndTheLoudnessReached) {
  SceneExportResult result;
  result.written = true;
  result.output_path = "/music/scene.wav";
  // 2877120 frames at 48000 Hz is 59.94 s, shown as 0:59.9. A peak of 0.5 is 20·log10(0.5) ≈
  // −6.02, shown as −6.0 dBFS. With both loudness fields empty, no loudness line is written.
  result.file = {2877120, 48000, 12, 0.5, "Loudspeaker WAV (7.1.4)", {}, {}};
  const std::string facts =
      "File: /music/scene.wav\nFormat: Loudspeaker WAV (7.1.4) (12 channels, 48000 Hz)\nDuration: 0:59.9\n"
      "Peak: -6.0 dBFS";
  EXPECT_EQ(export_result_text(result), facts);
  // Rounded to one decimal: −23.04 gives −23.0 and −3.96 gives −4.0.
  result.file.loudness_lufs = -23.04;
  result.file.true_peak_dbtp = -3.96;
  EXPECT_EQ(export_result_text(result), facts + "\nLoudness: -23.0 LUFS, true peak -4.0 dBTP");
  // Negative infinity stands for a loudness that could not be measured, and gets its own sentence.
  result.file.loudness_lufs = -HUGE_VAL;
  EXPECT_EQ(export_result_text(result),
            facts + "\nLoudness: none to measure (silent, or under 0.4 s); level left as it was");
  // 59.95 s rounds up to 60.0, so the minute carries and the text reads 1:00.0.
  result.file.frames = 2877600;  // 59.95 s
  result.file.peak = 0.0;
  // A zero peak reads "silent", and once the loudness is reset the loudness line goes away.
  result.file.loudness_lufs.reset();
  EXPECT_EQ(export_result_text(result),
            "File: /music/scene.wav\nFormat: Loudspeaker WAV (7.1.4) (12 channels, 48000 Hz)\nDuration: 1:00.0\n"
            "Peak: silent");
}

}  // namespace
}  // namespace qiro
