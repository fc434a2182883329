/*
 * Tests scene rendering on top of the QIRO export. It covers how render target names are parsed
 * and formatted and how output file names get their suffix, then renders four mixed layers to each
 * WAV format. For each format, a render that keeps converted layers in memory is compared byte for
 * byte with one that sends them to a scratch file. Cancellation and default head selection are
 * also covered, and every render checks that no scratch or partial output file is left behind.
 */
#include "core/scene_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/cancellation.h"
#include "core/qiro/codec/noise.h"
#include "core/qiro_export.h"
#include "support/temp_dir.h"

namespace qiro {
namespace {

// Every listed target must parse and print back to the same text. Parsing is case-sensitive, and
// "speakers" needs one of the listed layouts after its colon.
TEST(RenderFormats, NamesAndFileNames) {
  EXPECT_EQ(render_target_names(), (std::vector<std::string>{"qiro", "ambix", "binaural", "speakers:stereo",
                                                             "speakers:5.1", "speakers:7.1", "speakers:7.1.4"}));
  for (const std::string& name : render_target_names()) {
    const std::optional<RenderOptions> parsed = parse_render_target(name);
    ASSERT_TRUE(parsed) << name;
    const std::string back = parsed->format == RenderFormat::Speakers
                                 ? std::string(render_format_name(parsed->format)) + ":" + parsed->layout
                                 : std::string(render_format_name(parsed->format));
    EXPECT_EQ(back, name);
  }
  for (const char* wrong : {"AmbiX", "speakers", "speakers:", "speakers:7.1.2", "speakers5.1"})
    EXPECT_EQ(parse_render_target(wrong), std::nullopt) << wrong;
  struct Case {
    const char* given;
    RenderFormat format;
    const char* written;
  };
  // ".qiro" is matched case-sensitively and appended otherwise. For the WAV formats, "scene.WAV"
  // is kept as it is while ".qiro" gains ".wav", and directories are preserved.
  const Case cases[] = {{"scene", RenderFormat::Qiro, "scene.qiro"},
                        {"scene.qiro", RenderFormat::Qiro, "scene.qiro"},
                        {"scene.QIRO", RenderFormat::Qiro, "scene.QIRO.qiro"},
                        {"scene", RenderFormat::Ambix, "scene.wav"},
                        {"scene.qiro", RenderFormat::Binaural, "scene.qiro.wav"},
                        {"scene.WAV", RenderFormat::Binaural, "scene.WAV"},
                        {"a/b/scene.wav", RenderFormat::Ambix, "a/b/scene.wav"}};
  for (const Case& c : cases) EXPECT_EQ(render_file_name(c.given, c.format), c.written) << c.given;
}

// Layers of every kind the composition builder hands on: 64-bit mono,
// 32-bit stereo (its channels averaged), one shorter than the
// scene (silence after it), one longer than its layer (cut).
StreamedLayers mixed_layers(std::vector<AudioBufferPtr>& buffers) {
  // The fixed seed makes the noise, and hence the rendered bytes, the same on every run.
  codec::NormalNoise noise(21);
  buffers.push_back(AudioBuffer::make_1d(noise.draw(9000)));
  std::vector<float> stereo(2 * 9000);
  for (float& v : stereo) v = static_cast<float>(0.3 * noise.next());
  buffers.push_back(AudioBuffer::make(std::move(stereo), 2));
  // The 4000-frame buffer is shorter than the 9000 frames declared for every layer, and the next
  // buffer, at 12000, is longer.
  buffers.push_back(AudioBuffer::make_1d(noise.draw(4000)));
  buffers.push_back(AudioBuffer::make_1d(noise.draw(12000)));
  StreamedLayers layers;
  const char* names[] = {"Mono", "Stereo", "Short", "Long"};
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    AudioBufferPtr audio = buffers[i];
    // Each layer's maker returns its captured buffer, so repeated renders read identical audio.
    layers.push_back({names[i], 9000, [audio] { return audio; }});
  }
  return layers;
}

// Positions mix integers and reals, and "Long" has none.
LayerPositionMap positions() {
  return LayerPositionMap{{"Mono", Value::tuple({1.0, 0.5, 2.0})},
                          {"Stereo", Value::tuple({-2, 0, 0})},
                          {"Short", Value::tuple({0.0, -1.0, -3.0})}};
}

class SceneRenderTest : public ::testing::TestWithParam<RenderFormat> {
 protected:
  testing::TempDir dir_;
};

// A converted layer waits in a scratch file; the file is the same as when
// every layer is held in memory.
TEST_P(SceneRenderTest, ScratchFileGivesTheSameFileAsLayersHeldInMemory) {
  std::vector<AudioBufferPtr> buffers;
  const StreamedLayers layers = mixed_layers(buffers);
  RenderOptions options;
  options.format = GetParam();
  // The HRTF file is set for every format, though only binaural rendering needs a head.
  options.hrtf_path = QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa";
  const std::string held =
      render_layers_function(options)(layers, (dir_ / "held").string(), positions(), {}, 1, 48000, true);
  // A storage predicate that rejects every buffer sends each converted layer to the scratch file
  // instead of holding it in memory.
  const std::string spilled = render_layers_function(options, [](const AudioBuffer&) { return false; })(
      layers, (dir_ / "spilled").string(), positions(), {}, 1, 48000, true);
  // The WAV formats append ".wav" to the given path.
  EXPECT_EQ(held, (dir_ / "held.wav").string());
  EXPECT_EQ(testing::read_bytes(held), testing::read_bytes(spilled));
  // Only the two outputs may remain, so the scratch file must have been removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2) << "a scratch file was left";
}

TEST_P(SceneRenderTest, CancelLeavesNoFile) {
  std::vector<AudioBufferPtr> buffers;
  const StreamedLayers layers = mixed_layers(buffers);
  RenderOptions options;
  options.format = GetParam();
  options.hrtf_path = QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa";
  CancelFlag flag;
  const CancelScope scope(&flag);
  // Cancelled while the last layer is made: the others are in the scratch
  // file, and the output is begun before the first block is rendered.
  StreamedLayers cancelling = layers;
  // The last layer raises the cancel flag while it is being made, then returns its audio as usual.
  cancelling[3].make_audio = [&flag, audio = buffers[3]] {
    flag.cancel();
    return audio;
  };
  // Cancellation is checked with the default storage and with storage that always spills to the
  // scratch file.
  for (const StoredSamplesTest& stored :
       {StoredSamplesTest{}, StoredSamplesTest([](const AudioBuffer&) { return false; })}) {
    EXPECT_THROW(
        render_layers_function(options, stored)(cancelling, (dir_ / "out").string(), positions(), {}, 1, 48000, false),
        OperationCancelled);
    // After each cancelled render the directory must be empty: no output and no scratch file.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
}

// Only formats that write WAV files are instantiated; the QIRO format is covered by the export
// tests.
INSTANTIATE_TEST_SUITE_P(WavFormats, SceneRenderTest,
                         ::testing::Values(RenderFormat::Ambix, RenderFormat::Binaural, RenderFormat::Speakers),
                         [](const auto& info) { return std::string(render_format_name(info.param)); });

TEST(SceneRenderHead, DefaultHeadIsKemarOrTheSyntheticHeadWithoutIt) {
  // A default path that does not exist yields the synthetic database, which does not report itself
  // as measured.
  const auto synthetic = codec::default_hrtf_database(44100, "/nonexistent/default.sofa");
  EXPECT_EQ(synthetic.convention, "Synthetic");
  EXPECT_FALSE(synthetic.is_measured());
  // The rest needs the bundled default file, so the test is skipped where it is absent.
  if (!std::filesystem::exists(codec::kDefaultSofaPath)) GTEST_SKIP() << codec::kDefaultSofaPath << " is missing";
  // An empty path loads the default file, and the loaded head reports the rate that was requested.
  const auto kemar = load_render_head("", 44100);
  EXPECT_EQ(kemar->source_file, codec::kDefaultSofaPath);
  EXPECT_EQ(kemar->hrtf_dict.size(), 710u);
  EXPECT_EQ(kemar->sample_rate, 44100);
}

}  // namespace
}  // namespace qiro
