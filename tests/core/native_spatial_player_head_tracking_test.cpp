// The engine's listener turned by a head tracker on top of the look: the
// tracked head is heard at once, equals the same turn made by the look, and
// composes with the look as rotations (not as added angles).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/binaural_decoder.h"
#include "core/head_orientation.h"
#include "core/native_spatial_player.h"
#include "support/fake_audio_output.h"
#include "support/tone_analysis.h"

namespace qiro {
namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 1024;

std::vector<double> noise(std::size_t frames, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-0.3, 0.3);
  std::vector<double> out(frames);
  for (double& s : out) s = uniform(generator);
  return out;
}

struct Engine {
  explicit Engine(const Vec3& at, int order = 3) {
    head = load_binaural_head("", order, kRate, kBlock);
    engine.set_binaural_head(head.decoder);
    engine.set_output_limiter(false);
    engine.load_sources(
        {{"source", AudioBuffer::make_1d(noise(kBlock * 16, 5)), Value::position(at[0], at[1], at[2]), Value("1")}});
  }
  std::vector<float> render(std::size_t blocks) {
    std::vector<float> out(2 * kBlock * blocks);
    for (std::size_t b = 0; b < blocks; ++b) engine.render(out.data() + 2 * kBlock * b, kBlock);
    return out;
  }
  testing::FakeAudioOutput fake;
  NativeSpatialAudioEngine engine{fake, kRate, static_cast<int>(kBlock)};
  BinauralHead head;
};

double level_db(const std::vector<float>& block, std::size_t ear) {
  return 20.0 * std::log10(testing::rms(testing::channel_of(block, ear)));
}

// How far apart two renders are: RMS of the difference relative to `a`, in dB.
double difference_db(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0.0, ref = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff += (a[i] - b[i]) * (a[i] - b[i]);
    ref += a[i] * a[i];
  }
  return 10.0 * std::log10(diff / ref);
}

TEST(HeadTrackedEngine, AHeadTurnedRightHearsASourceAheadOnTheLeftFromTheNextBlock) {
  Engine live({0, 0, 2});
  const std::vector<float> before = live.render(2);
  const std::vector<float> last(before.end() - 2 * kBlock, before.end());
  EXPECT_NEAR(level_db(last, 0), level_db(last, 1), 1.0) << "ahead: both ears alike";

  live.engine.set_head_orientation(from_head_angles({90.0, 0.0, 0.0}));
  const std::vector<float> next = live.render(1);
  EXPECT_GT(level_db(next, 0) - level_db(next, 1), 3.0) << "the very next block leans left";
  const std::vector<float> after = live.render(1);
  EXPECT_GT(level_db(after, 0) - level_db(after, 1), 10.0) << "then the source is on the left";
  EXPECT_EQ(live.engine.get_listener_rotation().azimuth, 0.0) << "the look is the player's, untouched";
}

TEST(HeadTrackedEngine, TrackerTurnSoundsAsTheSameTurnOfTheLook) {
  Engine tracked({0.7, 0.4, 1.5});
  tracked.engine.set_head_orientation(from_head_angles({70.0, -20.0, 0.0}));
  Engine looked({0.7, 0.4, 1.5});
  looked.engine.update_listener_rotation(70.0, -20.0);
  EXPECT_LT(difference_db(tracked.render(4), looked.render(4)), -80.0);
}

// The look turns the body and the tracker the head on it: a look 30 degrees
// up with the head turned 90 degrees right is a head facing right, level,
// its right ear 30 degrees down; adding the angles would face right and up.
TEST(HeadTrackedEngine, TrackerAndLookComposeAsRotations) {
  Engine composed({1.0, 1.0, 1.5});
  composed.engine.update_listener_rotation(0.0, 30.0);
  composed.engine.set_head_orientation(from_head_angles({90.0, 0.0, 0.0}));
  Engine rotated({1.0, 1.0, 1.5});
  rotated.engine.update_listener_rotation(90.0, 0.0, -30.0);  // the engine's roll lifts the right ear
  Engine added({1.0, 1.0, 1.5});
  added.engine.update_listener_rotation(90.0, 30.0);

  const std::vector<float> heard = composed.render(4);
  EXPECT_LT(difference_db(heard, rotated.render(4)), -80.0);
  EXPECT_GT(difference_db(heard, added.render(4)), -20.0);
}

TEST(HeadTrackedEngine, IdentityAndNonFiniteOrientationsLeaveTheLookAlone) {
  Engine tracked({0.5, 0.0, 2.0});
  tracked.engine.update_listener_rotation(-40.0, 10.0);
  tracked.engine.set_head_orientation(from_head_angles({30.0, 0.0, 0.0}));
  tracked.engine.set_head_orientation(Quaternion{NAN, 0.0, 0.0, 0.0});
  EXPECT_NEAR(tracked.engine.head_orientation().y, std::sin(M_PI / 12), 1e-12) << "the NaN was ignored";
  tracked.engine.set_head_orientation(Quaternion{});
  Engine looked({0.5, 0.0, 2.0});
  looked.engine.update_listener_rotation(-40.0, 10.0);
  EXPECT_LT(difference_db(tracked.render(4), looked.render(4)), -100.0);
}

TEST(HeadTrackedEngine, PanningRendererFollowsWhereTheTrackedHeadLooks) {
  testing::FakeAudioOutput fake;
  NativeSpatialAudioEngine engine{fake, kRate, static_cast<int>(kBlock)};
  engine.set_renderer(SpatialRenderer::Panning);
  engine.set_output_limiter(false);
  std::vector<double> ones(kBlock * 2, 0.5);
  engine.load_sources({{"right", AudioBuffer::make_1d(ones), Value::position(2.0, 0.0, 0.0), Value("1")}});
  engine.set_head_orientation(from_head_angles({90.0, 0.0, 0.0}));
  std::vector<float> out(2 * kBlock);
  engine.render(out.data(), kBlock);
  EXPECT_NEAR(out[0], 0.5 * 0.25, 1e-6) << "straight ahead of the turned head";
  EXPECT_NEAR(out[1], 0.5 * 0.25, 1e-6);
}

}  // namespace
}  // namespace qiro
