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

constexpr const char* kReverbWarning = "Professional spatial reverb not available, using fallback implementation";

AmbisonicSignal omni_impulse(Eigen::Index channels, Eigen::Index samples, double value) {
  AmbisonicSignal signal = AmbisonicSignal::Zero(channels, samples);
  signal(0, 0) = value;
  return signal;
}

TEST(EarlyReflections, LeftImageDelayAttenuationAndDirection) {
  const auto images = first_order_images({1, 1, 1}, {10, 5, 10}, 48000);
  ASSERT_EQ(images.size(), 6u);
  EXPECT_EQ(images[0].wall, "left");
  EXPECT_EQ(images[0].position, (CartesianCoord{-1, 1, 1}));
  EXPECT_NEAR(images[0].distance, 1.732, 1e-3);
  EXPECT_EQ(images[0].delay, 242u);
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
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(out(k, 242), 0.5 * h[k] * 0.7 / std::sqrt(3.0), 1e-6) << k;
  EXPECT_FLOAT_EQ(out(0, 0), 0.5f);
  EXPECT_EQ(out(1, 241), 0.0f);
  EXPECT_EQ(out(1, 243), 0.0f);
}

TEST(EarlyReflections, SignalShorterThanEveryDelayIsACopyLimitedTo099) {
  AmbisonicSignal input = AmbisonicSignal::Random(4, 100) * 0.5;
  const AmbisonicSignalF same = apply_early_reflections(input, {1, 1, 1}, {10, 5, 10}, {}, 48000);
  EXPECT_TRUE(same.isApprox(input.cast<float>()));

  input(2, 10) = 2.0;
  const AmbisonicSignalF limited = apply_early_reflections(input, {1, 1, 1}, {10, 5, 10}, {}, 48000);
  const double far = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(apply_early_reflections(input * 0.1, {1, 1, 1}, {far, far, far}, {}, 48000)
                  .isApprox((input * 0.1).cast<float>()));
  EXPECT_FLOAT_EQ(limited.cwiseAbs().maxCoeff(), 0.99f);
  EXPECT_FLOAT_EQ(limited(2, 10), 0.99f);

  EXPECT_TRUE(apply_early_reflections(input, {1, 1, 1}, {10, 5, 10}, {}, 48000, 0).isApprox(input.cast<float>()));
}

TEST(EarlyReflections, MissingWallReflectsWithHalf) {
  const AmbisonicSignal input = omni_impulse(9, 2000, 0.3);
  const ReflectionCoefficients without_left{{"floor", 0.0}, {"front", 0.0}, {"right", 0.2}};
  const ReflectionCoefficients half_left{{"floor", 0.0}, {"front", 0.0}, {"right", 0.2}, {"left", 0.5}};
  const ReflectionCoefficients other_left{{"floor", 0.0}, {"front", 0.0}, {"right", 0.2}, {"left", 0.7}};
  const auto missing = apply_early_reflections(input, {1, 2, 3}, {4, 5, 6}, without_left, 48000);
  EXPECT_EQ(missing, apply_early_reflections(input, {1, 2, 3}, {4, 5, 6}, half_left, 48000));
  EXPECT_NE(missing, apply_early_reflections(input, {1, 2, 3}, {4, 5, 6}, other_left, 48000));
}

TEST(EarlyReflections, AddingIntoABufferMatchesTheReturnedCopy) {
  struct Case {
    double input_peak;  // above 0.99 the reflections are limited before the gain
    double gain;
  };
  for (const Case& c : {Case{0.3, 0.5}, Case{1.5, 2.0}}) {
    const AmbisonicSignal input = omni_impulse(9, 3000, c.input_peak);
    const ReflectionCoefficients walls{{"left", 0.9}, {"back", 0.4}};
    const AmbisonicSignalF expected = apply_early_reflections(input, {1, 2, 3}, {4, 5, 6}, walls, 48000);
    AmbisonicSignalF target = AmbisonicSignalF::Constant(9, 3500, 0.25f);
    add_early_reflections(input, {1, 2, 3}, {4, 5, 6}, walls, 48000, c.gain, target);
    EXPECT_TRUE(target.leftCols(3000).isApprox(
        (expected.cast<double>() * c.gain).array().cast<float>().matrix() + AmbisonicSignalF::Constant(9, 3000, 0.25f),
        1e-5f));
    EXPECT_EQ(target.rightCols(500), AmbisonicSignalF::Constant(9, 500, 0.25f));
  }
}

TEST(DiffuseReverberation, ZeroRt60ReturnsInputWithWarning) {
  const AmbisonicSignalF input = AmbisonicSignalF::Random(4, 50);
  ScopedLogCapture capture;
  EXPECT_EQ(apply_diffuse_reverberation(input, 0.0, 48000, 100.0), input);
  EXPECT_EQ(apply_diffuse_reverberation(input, -1.0, 48000, 100.0), input);
  EXPECT_TRUE(capture.contains(Level::Warning, kReverbWarning));
  EXPECT_THROW(apply_diffuse_reverberation(input, std::numeric_limits<double>::infinity(), 48000, 100.0),
               std::invalid_argument);
}

TEST(DiffuseReverberation, TailsAreSeededScaledAndRepeatable) {
  EXPECT_EQ(diffuse_tail(3, 1000), diffuse_tail(3, 1000));
  const auto noise0 = standard_normal(0, 1);
  const auto noise4 = standard_normal(4, 1);
  EXPECT_DOUBLE_EQ(diffuse_tail(0, 10)[0], noise0[0] * 0.2);
  EXPECT_DOUBLE_EQ(diffuse_tail(4, 10)[0], noise4[0] * std::exp(-1.0) * 0.1);
  EXPECT_NEAR(std::exp(-0.5), 0.606531, 1e-6);
}

TEST(DiffuseReverberation, KeepsInputLengthFromTheTailCentre) {
  // rt60 0.5 s at 48 kHz: a 24000-sample tail, kept from sample 11999 on.
  const AmbisonicSignalF input = omni_impulse(4, 30000, 1.0).cast<float>();
  ScopedLogCapture capture;
  const AmbisonicSignalF out = apply_diffuse_reverberation(input, 0.5, 48000, 250.0);
  const AmbisonicSignalF again = apply_diffuse_reverberation(input, 0.5, 48000, 250.0);
  EXPECT_EQ(capture.messages().size(), 2u);
  ASSERT_EQ(out.rows(), 4);
  ASSERT_EQ(out.cols(), 30000);
  EXPECT_EQ(out, again);
  const auto tail = diffuse_tail(0, 24000);
  for (Eigen::Index t = 0; t < 12001; t += 500) EXPECT_NEAR(out(0, t), tail[11999 + t], 1e-6) << t;
  for (Eigen::Index t = 12001; t < 30000; t += 500) EXPECT_NEAR(out(0, t), 0.0, 1e-9) << t;
  // No dry signal and no cross-talk into silent channels.
  EXPECT_NEAR(out.row(1).cwiseAbs().maxCoeff(), 0.0, 1e-9);
}

TEST(DiffuseReverberation, LoudOutputIsLimitedTo099) {
  const AmbisonicSignalF input = AmbisonicSignalF::Constant(1, 4000, 1.0f);
  const AmbisonicSignalF out = apply_diffuse_reverberation(input, 0.05, 48000, 100.0);
  EXPECT_EQ(out.cols(), 4000);
  EXPECT_NEAR(out.cwiseAbs().maxCoeff(), 0.99f, 1e-6);
}

}  // namespace
}  // namespace qiro::codec
