// The engine's binaural renderer against independent oracles: the export
// rendered offline with the same measured head, a turned source for a turned
// head, a swept source for steps, and the interaural cues of a measured head.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/binaural_decoder.h"
#include "core/native_spatial_player.h"
#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/core.h"
#include "core/qiro_export.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"
#include "support/tone_analysis.h"

namespace qiro {
namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 1024;

std::vector<double> noise(std::size_t frames, unsigned seed, double level = 0.3) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-level, level);
  std::vector<double> out(frames);
  for (double& s : out) s = uniform(generator);
  return out;
}

std::vector<double> sine(std::size_t frames, double frequency, double level = 0.3) {
  std::vector<double> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = level * std::sin(2 * M_PI * frequency * i / kRate);
  return out;
}

// An engine at 48 kHz with the measured head (or the synthetic one when the
// system has none) at `order`, its limiter off.
struct BinauralEngine {
  explicit BinauralEngine(int order) {
    head = load_binaural_head("", order, kRate, kBlock);
    engine.set_binaural_head(head.decoder);
    engine.set_output_limiter(false);
  }
  void load(const std::vector<double>& samples, const Vec3& at) { load({{"source", samples, at}}); }
  struct Source {
    std::string name;
    std::vector<double> samples;
    Vec3 at;
  };
  void load(const std::vector<Source>& sources) {
    std::vector<SpatialSourceData> records;
    for (const Source& s : sources)
      records.push_back(
          {s.name, AudioBuffer::make_1d(s.samples), Value::position(s.at[0], s.at[1], s.at[2]), Value(1)});
    engine.load_sources(records);
  }
  // `blocks` device buffers, interleaved.
  std::vector<float> render(std::size_t blocks) {
    std::vector<float> out(2 * kBlock * blocks);
    for (std::size_t b = 0; b < blocks; ++b) engine.render(out.data() + 2 * kBlock * b, kBlock);
    return out;
  }
  testing::FakeAudioOutput fake;
  NativeSpatialAudioEngine engine{fake, kRate, static_cast<int>(kBlock)};
  BinauralHead head;
};

// RMS of (a - g b) relative to RMS of a, in dB, with g the least-squares gain.
double relative_error_db(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    bb += b[i] * b[i];
  }
  const double gain = bb > 0.0 ? ab / bb : 0.0;
  std::vector<double> error(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) error[i] = a[i] - gain * b[i];
  return 20.0 * std::log10(testing::rms(error) / testing::rms(a));
}

struct ExportCase {
  const char* label;
  int order;
  Vec3 position;
};

class SameAsTheExport : public ::testing::TestWithParam<ExportCase> {};

// A static listener at the origin hears, from the first sample and without
// added latency, what `qiro binaural` renders with the same head from the
// export made with distance gain on.
TEST_P(SameAsTheExport, EqualsTheOfflineRenderOfTheExportedScene) {
  const ExportCase& c = GetParam();
  const std::vector<double> samples = noise(kBlock * 12, 7);
  BinauralEngine live(c.order);
  ASSERT_FALSE(live.head.synthetic) << "the measured head is needed";
  ASSERT_EQ(live.head.order, c.order);
  live.load(samples, c.position);
  const std::vector<float> heard = live.render(12);

  testing::TempDir folder;
  LayerAudioMap layers;
  layers.set("source", AudioBuffer::make_1d(samples));
  LayerPositionMap positions;
  positions.set("source", Value::position(c.position[0], c.position[1], c.position[2]));
  const std::string file = save_audio_as_qiro(layers, (folder.path() / "scene.qiro").string(), positions, {}, c.order,
                                              kRate, {10.0, 5.0, 10.0}, true);
  codec::QIROCodec codec;
  codec.load_from_file(file);
  auto head = std::make_shared<codec::HRTFData>(codec::load_hrtf_database(live.head.file, kRate));
  const codec::StereoSignal offline = codec::binauralize_ambisonics(codec.process().cast<double>(), head, false);

  for (std::size_t ear = 0; ear < 2; ++ear) {
    const std::vector<double> live_ear = testing::channel_of(heard, ear);
    std::vector<double> offline_ear(live_ear.size());
    for (std::size_t i = 0; i < offline_ear.size(); ++i)
      offline_ear[i] = offline(static_cast<Eigen::Index>(ear), static_cast<Eigen::Index>(i));
    EXPECT_LT(relative_error_db(live_ear, offline_ear), -60.0) << "ear " << ear;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, SameAsTheExport,
    ::testing::Values(ExportCase{"Order1Front", 1, {0, 0, 2}}, ExportCase{"Order1Right", 1, {2, 0, 0}},
                      ExportCase{"Order1Above", 1, {0, 2, 0}}, ExportCase{"Order1Behind", 1, {0, 0, -2}},
                      ExportCase{"Order3Front", 3, {0, 0, 2}}, ExportCase{"Order3Right", 3, {2, 0, 0}},
                      ExportCase{"Order3Above", 3, {0, 2, 0}}, ExportCase{"Order3Behind", 3, {0, 0, -2}},
                      ExportCase{"Order7Front", 7, {0, 0, 2}}, ExportCase{"Order7Right", 7, {2, 0, 0}},
                      ExportCase{"Order7Above", 7, {0, 2, 0}}, ExportCase{"Order7Behind", 7, {0, 0, -2}}),
    [](const auto& info) { return std::string(info.param.label); });

// A head turned 90 degrees to the right hears a source ahead as an unturned
// head hears it turned 90 degrees to the left.
TEST(BinauralRenderer, AHeadTurnEqualsTheSceneTurnedTheOtherWay) {
  const std::vector<double> samples = noise(kBlock * 6, 11);
  BinauralEngine turned(3);
  turned.load(samples, {0.5, 0.3, 2.0});
  turned.engine.update_listener_rotation(90.0, 0.0);
  turned.render(2);  // the turn is crossfaded over one block, whose tail rings into the next
  BinauralEngine still(3);
  still.load(samples, {-2.0, 0.3, 0.5});
  still.render(2);
  const std::vector<float> a = turned.render(5);
  const std::vector<float> b = still.render(5);
  for (std::size_t ear = 0; ear < 2; ++ear)
    EXPECT_LT(relative_error_db(testing::channel_of(a, ear), testing::channel_of(b, ear)), -80.0);
  // And the source ahead is now on the left.
  EXPECT_GT(testing::rms(testing::channel_of(a, 0)), 2.0 * testing::rms(testing::channel_of(a, 1)));
}

double largest_step(const std::vector<float>& interleaved) {
  double step = 0.0;
  for (std::size_t i = 2; i < interleaved.size(); ++i)
    step = std::max(step, static_cast<double>(std::fabs(interleaved[i] - interleaved[i - 2])));
  return step;
}

// A source swept once around the head at 90 degrees a second moves without
// a step between samples beyond what the same sound has standing still.
TEST(BinauralRenderer, ASweptSourceGlidesWithoutSteps) {
  const std::size_t blocks = 4 * kRate / kBlock;
  const std::vector<double> tone = sine(blocks * kBlock, 220.0);
  BinauralEngine swept(3);
  swept.load(tone, {0, 0, 1.5});
  std::vector<float> moving;
  for (std::size_t b = 0; b < blocks; ++b) {
    const double angle = M_PI / 2 * static_cast<double>(b * kBlock) / kRate;
    swept.engine.update_layer_position("source", {1.5 * std::sin(angle), 0.0, 1.5 * std::cos(angle)});
    const std::vector<float> block = swept.render(1);
    if (b >= 2) moving.insert(moving.end(), block.begin(), block.end());  // past the tone's onset
  }
  // The same tone standing still, every 5 degrees around.
  BinauralEngine still(3);
  still.load(sine(300 * kBlock, 220.0), {0, 0, 1.5});
  double still_step = 0.0;
  for (int k = 0; k < 72; ++k) {
    const double angle = 2 * M_PI * k / 72;
    still.engine.update_layer_position("source", {1.5 * std::sin(angle), 0.0, 1.5 * std::cos(angle)});
    still.render(2);
    still_step = std::max(still_step, largest_step(still.render(2)));
  }
  EXPECT_LE(largest_step(moving), 1.05 * still_step);
}

// The field is linear in its sources: a scene of many sources, some
// standing, some moving (gains gliding), one fading out and one ending within
// a block, sounds as the sum of each source rendered alone.
TEST(BinauralRenderer, ManySourcesSoundAsTheSumOfEachAlone) {
  std::vector<BinauralEngine::Source> sources;
  for (unsigned i = 0; i < 9; ++i) {
    const double angle = 0.7 * i;
    sources.push_back({"source " + std::to_string(i),
                       noise(kBlock * 6, 20 + i, 0.1),
                       {2.0 * std::sin(angle), 0.3 * i - 1.0, 2.0 * std::cos(angle)}});
  }
  sources[6].samples.resize(kBlock * 2 + kBlock / 2 + 3);  // ends within the third block
  const auto moving = [](std::size_t i) { return i == 1 || i == 3 || i == 4 || i == 8; };
  // Renders `scene` (indices into sources) for 5 blocks with the moves and the mute.
  const auto render = [&](const std::vector<std::size_t>& scene) {
    BinauralEngine live(3);
    std::vector<BinauralEngine::Source> loaded;
    for (std::size_t i : scene) loaded.push_back(sources[i]);
    live.load(loaded);
    std::vector<float> out;
    for (int b = 0; b < 5; ++b) {
      for (std::size_t i : scene) {
        const Vec3& at = sources[i].at;
        if (moving(i)) live.engine.update_layer_position(sources[i].name, {at[0] + 0.4 * b, at[1], at[2] - 0.3 * b});
        if (i == 2 && b == 2) live.engine.set_layer_levels(sources[i].name, {1.0, true, false});
      }
      const std::vector<float> block = live.render(1);
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  };
  std::vector<std::size_t> all(sources.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::vector<float> mixed = render(all);
  std::vector<double> sum(mixed.size(), 0.0);
  for (std::size_t i : all) {
    const std::vector<float> alone = render({i});
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += alone[k];
  }
  for (std::size_t ear = 0; ear < 2; ++ear) {
    const std::vector<double> heard = testing::channel_of(mixed, ear);
    std::vector<double> expected(heard.size());
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = sum[2 * k + ear];
    std::vector<double> error(heard.size());
    for (std::size_t k = 0; k < error.size(); ++k) error[k] = heard[k] - expected[k];
    EXPECT_LT(20.0 * std::log10(testing::rms(error) / testing::rms(expected)), -100.0) << "ear " << ear;
  }
}

class InterauralCues : public ::testing::TestWithParam<int> {};

// The measured head's cues reach the ears: a noise 3 m to the right is
// louder and earlier at the right ear (timing read below 1 kHz).
TEST_P(InterauralCues, ASourceOnTheRightReachesTheRightEarLouderAndEarlier) {
  BinauralEngine live(GetParam());
  live.load(noise(kBlock * 24, 5), {3.0, 0.0, 0.0});
  const std::vector<float> heard = live.render(24);
  const std::vector<double> left = testing::channel_of(heard, 0);
  const std::vector<double> right = testing::channel_of(heard, 1);
  const double level_db = 20.0 * std::log10(testing::rms(right) / testing::rms(left));
  const int lag =
      testing::best_lag(testing::low_passed(right, 500.0, kRate), testing::low_passed(left, 500.0, kRate), 60);
  EXPECT_GE(level_db, 3.0);
  EXPECT_GE(lag, 10);  // the left ear lags behind
}

INSTANTIATE_TEST_SUITE_P(Orders, InterauralCues, ::testing::Values(1, 3, 7),
                         [](const auto& info) { return "Order" + std::to_string(info.param); });

// The panning renderer stays, chosen at run time, and a mute fades out.
TEST(BinauralRenderer, PanningStaysAChoiceAndAMutedSourceFadesToSilence) {
  BinauralEngine live(3);
  live.load(noise(kBlock * 8, 3), {2.0, 0.0, 0.0});
  live.engine.set_renderer(SpatialRenderer::Panning);
  std::vector<float> panned(2 * 256);
  live.engine.render(panned.data(), 256);
  const EarGains gains = spatial_ear_gains({2.0, 0.0, 0.0}, ListenerPose{});
  EXPECT_FLOAT_EQ(panned[2], static_cast<float>(static_cast<float>(noise(kBlock * 8, 3)[1]) * gains.left));

  live.engine.set_renderer(SpatialRenderer::Binaural);
  live.render(1);
  ASSERT_TRUE(live.engine.set_layer_levels("source", {1.0, true, false}));
  const std::vector<float> fading = live.render(1);
  const std::vector<float> after = live.render(2);
  EXPECT_GT(testing::rms(testing::channel_of(fading, 1)), 0.0);
  // The next block holds only the ringing of the last one; then silence.
  EXPECT_EQ(testing::rms(testing::channel_of(std::vector<float>(after.begin() + 2 * kBlock, after.end()), 1)), 0.0);
}

}  // namespace
}  // namespace qiro
