/*
 * Tests image-source early reflections and the diffuse reverberation tail. The reflection tests
 * build the six first-order images for a box room and match one reflected impulse's amplitude,
 * delay and first-order direction. They also show that the returned copy is limited to 0.99, while
 * add_early_reflections adds only the scaled reflections into a buffer and applies no limit. The
 * reverb tests tie the output to diffuse_tail, which is seeded from standard_normal, so the
 * expected tail is fixed sample by sample. They check for silence before the sound, after the tail
 * and in channels that received no input.
 */
#include "core/qiro/codec/room_acoustics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "core/base/logging.h"
#include "core/qiro/codec/math_utils.h"
#include "core/qiro/codec/noise.h"

namespace qiro::codec {
namespace {

using log::Level;
using log::ScopedLogCapture;

// Expected from apply_diffuse_reverberation: the zero-rt60 test looks for this text, and the
// ringing test counts one message per call.
constexpr const char* kReverbWarning = "Professional spatial reverb not available, using fallback implementation";

// A single value at sample 0 of channel 0, so each reflection appears as one delayed, scaled
// sample.
AmbisonicSignal omni_impulse(Eigen::Index channels, Eigen::Index samples, double value) {
  AmbisonicSignal signal = AmbisonicSignal::Zero(channels, samples);
  signal(0, 0) = value;
  return signal;
}

TEST(EarlyReflections, LeftImageDelayAttenuationAndDirection) {
  // The source is at (1, 1, 1) in a 10 x 5 x 10 room.
  const auto images = first_order_images({1, 1, 1}, {10, 5, 10}, 48000);
  ASSERT_EQ(images.size(), 6u);
  EXPECT_EQ(images[0].wall, "left");
  // The left image mirrors x across 0. Its distance, sqrt(1 + 1 + 1) ≈ 1.732, is its length from
  // the origin, and its delay is 242 samples.
  EXPECT_EQ(images[0].position, (CartesianCoord{-1, 1, 1}));
  EXPECT_NEAR(images[0].distance, 1.732, 1e-3);
  EXPECT_EQ(images[0].delay, 242u);
  // The right image mirrors x across 10 to 19, index 3 mirrors y across 5 to 9, and index 5
  // mirrors z across 10 to 19.
  EXPECT_EQ(images[1].position, (CartesianCoord{19, 1, 1}));
  EXPECT_EQ(images[3].position, (CartesianCoord{1, 9, 1}));
  EXPECT_EQ(images[5].position, (CartesianCoord{1, 1, 19}));

  // Only the left wall reflects.
  const ReflectionCoefficients walls{{"left", 0.7},    {"right", 0.0}, {"floor", 0.0},
                                     {"ceiling", 0.0}, {"front", 0.0}, {"back", 0.0}};
  const AmbisonicSignal input = omni_impulse(4, 300, 0.5);
  const AmbisonicSignalF out = apply_early_reflections(input, {1, 1, 1}, {10, 5, 10}, walls, 48000);
  ASSERT_EQ(out.rows(), 4);
  ASSERT_EQ(out.cols(), 300);
  const Eigen::VectorXd h = compute_all_spherical_harmonics(
      1, std::atan2(-1.0, 1.0), std::numbers::pi / 2 - std::atan2(1.0, std::sqrt(2.0)), AmbisonicNormalization::SN3D);
  // Each channel holds the input value 0.5 times the wall coefficient 0.7, divided by the image
  // distance sqrt(3), and weighted by the SN3D harmonic of the image direction.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(out(k, 242), 0.5 * h[k] * 0.7 / std::sqrt(3.0), 1e-6) << k;
  // The returned copy keeps the direct sound.
  EXPECT_FLOAT_EQ(out(0, 0), 0.5f);
  // The neighbours of sample 242 stay zero, so the reflection lands on one whole sample.
  EXPECT_EQ(out(1, 241), 0.0f);
  EXPECT_EQ(out(1, 243), 0.0f);
}

TEST(EarlyReflections, SignalShorterThanEveryDelayIsACopyLimitedTo099) {
  AmbisonicSignal input = AmbisonicSignal::Random(4, 100) * 0.5;
  // Every reflection would arrive after these 100 samples, so only a float copy of the input
  // remains.
  const AmbisonicSignalF same = apply_early_reflections(input, {1, 1, 1}, {10, 5, 10}, {}, 48000);
  EXPECT_TRUE(same.isApprox(input.cast<float>()));

  // A 2.0 sample then exposes the limiter: the copy peaks at exactly 0.99.
  input(2, 10) = 2.0;
  const AmbisonicSignalF limited = apply_early_reflections(input, {1, 1, 1}, {10, 5, 10}, {}, 48000);
  const double far = std::numeric_limits<double>::infinity();
  // An infinitely large room puts every image beyond the signal's end.
  EXPECT_TRUE(apply_early_reflections(input * 0.1, {1, 1, 1}, {far, far, far}, {}, 48000)
                  .isApprox((input * 0.1).cast<float>()));
  EXPECT_FLOAT_EQ(limited.cwiseAbs().maxCoeff(), 0.99f);
  EXPECT_FLOAT_EQ(limited(2, 10), 0.99f);

  // With a final argument of 0, the 2.0 sample passes through unlimited.
  EXPECT_TRUE(apply_early_reflections(input, {1, 1, 1}, {10, 5, 10}, {}, 48000, 0).isApprox(input.cast<float>()));
}

TEST(EarlyReflections, MissingWallReflectsWithHalf) {
  const AmbisonicSignal input = omni_impulse(9, 2000, 0.3);
  const ReflectionCoefficients without_left{{"floor", 0.0}, {"front", 0.0}, {"right", 0.2}};
  const ReflectionCoefficients half_left{{"floor", 0.0}, {"front", 0.0}, {"right", 0.2}, {"left", 0.5}};
  const ReflectionCoefficients other_left{{"floor", 0.0}, {"front", 0.0}, {"right", 0.2}, {"left", 0.7}};
  // Omitting "left" gives the same output as a coefficient of 0.5, while 0.7 gives a different
  // output.
  const auto missing = apply_early_reflections(input, {1, 2, 3}, {4, 5, 6}, without_left, 48000);
  EXPECT_EQ(missing, apply_early_reflections(input, {1, 2, 3}, {4, 5, 6}, half_left, 48000));
  EXPECT_NE(missing, apply_early_reflections(input, {1, 2, 3}, {4, 5, 6}, other_left, 48000));
}

TEST(EarlyReflections, AddingIntoABufferAddsOnlyTheReflections) {
  const ReflectionCoefficients walls{{"left", 0.9}, {"back", 0.4}};
  const AmbisonicSignal quiet = omni_impulse(9, 3000, 0.3);
  // Quiet enough for the returned copy not to be limited: it is input + reflections.
  const AmbisonicSignalF with_input = apply_early_reflections(quiet, {1, 2, 3}, {4, 5, 6}, walls, 48000);
  // Subtracting the input isolates the reflections; this works only because nothing in with_input
  // was limited.
  const AmbisonicSignalF reflections = with_input - quiet.cast<float>();
  AmbisonicSignalF target = AmbisonicSignalF::Constant(9, 3500, 0.25f);
  add_early_reflections(quiet, {1, 2, 3}, {4, 5, 6}, walls, 48000, 0.5, target);
  // The target gains 0.5 times the reflections on top of its 0.25 fill.
  EXPECT_TRUE(target.leftCols(3000).isApprox(reflections * 0.5f + AmbisonicSignalF::Constant(9, 3000, 0.25f), 1e-5f));
  EXPECT_FLOAT_EQ(target(0, 0), 0.25f);  // the direct sound is not added
  // Columns past the input's 3000 samples are left untouched.
  EXPECT_EQ(target.rightCols(500), AmbisonicSignalF::Constant(9, 500, 0.25f));

  // No limiting of its own: five times the input at gain 4 adds twenty times as much.
  AmbisonicSignalF loud_target = AmbisonicSignalF::Zero(9, 3000);
  add_early_reflections(quiet * 5.0, {1, 2, 3}, {4, 5, 6}, walls, 48000, 4.0, loud_target);
  // Five times the input at a gain of 4 gives 5 x 4 = 20 times the reflections, with no cap at
  // 0.99.
  EXPECT_TRUE(loud_target.isApprox(reflections * 20.0f, 1e-5f));
  EXPECT_GT(loud_target.cwiseAbs().maxCoeff(), 0.99f);
}

TEST(DiffuseReverberation, ZeroRt60ReturnsInputWithWarning) {
  const AmbisonicSignalF input = AmbisonicSignalF::Random(4, 50);
  ScopedLogCapture capture;
  // A zero or negative rt60 returns the input unchanged and logs the fallback warning. An infinite
  // rt60 throws.
  EXPECT_EQ(apply_diffuse_reverberation(input, 0.0, 48000, 100.0), input);
  EXPECT_EQ(apply_diffuse_reverberation(input, -1.0, 48000, 100.0), input);
  EXPECT_TRUE(capture.contains(Level::Warning, kReverbWarning));
  EXPECT_THROW(apply_diffuse_reverberation(input, std::numeric_limits<double>::infinity(), 48000, 100.0),
               std::invalid_argument);
}

TEST(DiffuseReverberation, TailsAreSeededScaledAndRepeatable) {
  // The same channel and length always give the same tail.
  EXPECT_EQ(diffuse_tail(3, 1000), diffuse_tail(3, 1000));
  const auto noise0 = standard_normal(0, 1);
  const auto noise4 = standard_normal(4, 1);
  // The first tail sample is the channel-seeded noise times a per-channel scale: 0.2 for channel
  // 0, and exp(-1) x 0.1 for channel 4.
  EXPECT_DOUBLE_EQ(diffuse_tail(0, 10)[0], noise0[0] * 0.2);
  EXPECT_DOUBLE_EQ(diffuse_tail(4, 10)[0], noise4[0] * std::exp(-1.0) * 0.1);
  EXPECT_NEAR(std::exp(-0.5), 0.606531, 1e-6);
}

TEST(DiffuseReverberation, RingsFromTheSoundOnNeverBefore) {
  // Impulses at 0.5 s with rt60 0.5 s at 48 kHz: 24000-sample tails that
  // start at the impulse and have died away 24000 samples later.
  constexpr Eigen::Index kAt = 24000;
  constexpr std::size_t kTail = 24000;
  AmbisonicSignalF input = AmbisonicSignalF::Zero(9, 60000);
  input(0, kAt) = 0.5f;
  input(5, kAt) = 0.5f;
  ScopedLogCapture capture;
  const AmbisonicSignalF out = apply_diffuse_reverberation(input, 0.5, 48000, 250.0);
  const AmbisonicSignalF again = apply_diffuse_reverberation(input, 0.5, 48000, 250.0);
  // Each of the two calls logs once.
  EXPECT_EQ(capture.messages().size(), 2u);
  ASSERT_EQ(out.rows(), 9);
  ASSERT_EQ(out.cols(), 60000);
  // Two runs give identical output because the tail noise is seeded.
  EXPECT_EQ(out, again);

  // The transform leaves rounding noise, so "silent" means below 1e-9 of the peak.
  const double quiet = 1e-9 * out.cwiseAbs().maxCoeff();
  for (int c : {0, 5}) {
    // Nothing appears before the impulse: the tail starts at the sound, never earlier.
    EXPECT_LE(out.row(c).leftCols(kAt).cwiseAbs().maxCoeff(), quiet) << c;
    const auto tail = diffuse_tail(c, kTail);
    for (std::size_t k = 0; k < kTail; k += 250) {
      // Sampled every 250 samples, the output equals 0.5 times the channel's tail. At kAt this
      // means no dry 0.5 impulse is added.
      EXPECT_NEAR(out(c, kAt + static_cast<Eigen::Index>(k)), 0.5 * tail[k], 1e-6) << c << " " << k;
    }
    // Everything after the 24000-sample tail is silent.
    EXPECT_LE(out.row(c).rightCols(60000 - kAt - kTail).cwiseAbs().maxCoeff(), quiet) << c;
  }
  // No dry signal and no cross-talk into silent channels.
  EXPECT_LE(out.row(1).cwiseAbs().maxCoeff(), quiet);
}

TEST(DiffuseReverberation, LoudOutputIsLimitedTo099) {
  const AmbisonicSignalF input = AmbisonicSignalF::Constant(1, 4000, 1.0f);
  // A constant full-scale input with a 0.05 s tail builds up past full scale, and the limiter caps
  // the peak at 0.99.
  const AmbisonicSignalF out = apply_diffuse_reverberation(input, 0.05, 48000, 100.0);
  EXPECT_EQ(out.cols(), 4000);
  EXPECT_NEAR(out.cwiseAbs().maxCoeff(), 0.99f, 1e-6);
}

}  // namespace
}  // namespace qiro::codec
