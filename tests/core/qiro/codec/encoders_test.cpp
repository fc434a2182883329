/*
 * Tests the ambisonic encoders. It covers conversion between Cartesian and spherical coordinates,
 * single mono sources with optional distance gain, stereo sources split into mid and side, and the
 * batch, mixed and map-based entry points, each checked against encode_mono_source as the
 * reference. Inputs are deterministic: a unit impulse, whose first output column is exactly the
 * channel gains, or seeded Gaussian noise. That makes the exact-equality checks repeatable.
 * Several checks use ASSERT_EQ rather than a tolerance, so they pin the order of floating-point
 * operations inside the encoder.
 */
#include "core/qiro/codec/encoders.h"

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/base/logging.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;

MonoSignal impulse(Eigen::Index length) {
  MonoSignal s = MonoSignal::Zero(length);
  s[0] = 1.0;
  return s;
}

// Seeded, so every run sees the same samples. Distinct seeds (e.g. 5 and 6 for left and right)
// keep the signals independent.
MonoSignal noise(Eigen::Index length, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  MonoSignal s(length);
  for (auto& v : s) v = normal(rng);
  return s;
}

TEST(Coordinates, ToSpherical) {
  struct Case {
    CartesianCoord in;
    SphericalCoord out;
  };
  // The cases fix the convention, with results ordered (azimuth, elevation, radius). +z is azimuth
  // 0, +x is azimuth pi/2 and -y is elevation -pi/2, so (-1, 0, -1) lands at azimuth -3pi/4 with
  // radius sqrt 2. A point 1e-11 from the origin comes out as all zeros, like the origin itself.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},       {{1e-11, 0, 0}, {0, 0, 0}},     {{0, 0, 2}, {0, 0, 2}},
      {{3, 0, 0}, {kPi / 2, 0, 3}}, {{0, -1, 0}, {0, -kPi / 2, 1}}, {{-1, 0, -1}, {-3 * kPi / 4, 0, std::sqrt(2.0)}},
  };
  for (const Case& c : cases) {
    const SphericalCoord s = convert_to_spherical(c.in);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s[static_cast<std::size_t>(i)], c.out[static_cast<std::size_t>(i)], 1e-12);
  }
}

TEST(Coordinates, RoundTrip) {
  // The 1e-9 point must survive the round trip to 1e-12. Had it been snapped to the origin like
  // 1e-11, the error would be 1e-9, so the snapping threshold lies below 1e-9.
  for (const CartesianCoord p : {CartesianCoord{1, 2, 3}, CartesianCoord{-0.5, 0.1, -4}, CartesianCoord{0, 1e-9, 0}}) {
    const CartesianCoord back = convert_to_cartesian(convert_to_spherical(p));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[static_cast<std::size_t>(i)], p[static_cast<std::size_t>(i)], 1e-12);
  }
}

TEST(EncodeMono, ImpulseWithAndWithoutDistanceGain) {
  struct Case {
    SphericalCoord position;
    bool gain;
    double scale;
  };
  // Source straight ahead. With gain off the scale is 1. With gain on it is 0.5 at 2 m and 1.5 at
  // 0.5 m.
  const Case cases[] = {{{0, 0, 2}, false, 1.0}, {{0, 0, 2}, true, 0.5}, {{0, 0, 0.5}, true, 1.5}};
  for (const Case& c : cases) {
    const AmbisonicSignal out = encode_mono_source(impulse(8), c.position, 1, AmbisonicNormalization::SN3D, c.gain);
    ASSERT_EQ(out.rows(), 4);
    ASSERT_EQ(out.cols(), 8);
    EXPECT_NEAR(out(0, 0), 0.282095 * c.scale, 1e-6);
    EXPECT_NEAR(out(1, 0), 0.0, 1e-12);
    EXPECT_NEAR(out(2, 0), 0.0, 1e-12);
    EXPECT_NEAR(out(3, 0), -0.690988 * c.scale, 1e-6);
    // The impulse leaves the seven later samples exactly zero: encoding is per sample, with no
    // delay or filtering.
    EXPECT_EQ(out.rightCols(7).cwiseAbs().maxCoeff(), 0.0);
  }
}

TEST(EncodeMono, DistanceGainIsLoggedAtDebug) {
  // Debug level is needed to capture the gain message; it is set back to Warning so later tests
  // log as before. The format is three decimals for the gain and two for the distance.
  log::set_level("core.qiro.codec", log::Level::Debug);
  log::ScopedLogCapture capture;
  encode_mono_source(impulse(2), {0, 0, 0.5}, 1, AmbisonicNormalization::SN3D, true);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Applied distance gain: 1.500x for distance 0.50m"));
  log::set_level("core.qiro.codec", log::Level::Warning);
}

TEST(EncodeMono, ElevationAndOrderZero) {
  // Straight up drives channel 2 only. At the horizon, channel 2 is zero to 1e-15.
  const AmbisonicSignal up = encode_mono_source(impulse(1), {0.3, kPi / 2, 1}, 1);
  EXPECT_NEAR(up(2, 0), 0.488603, 1e-6);
  EXPECT_NEAR(up(1, 0), 0.0, 1e-4);
  EXPECT_NEAR(up(3, 0), 0.0, 1e-4);
  const AmbisonicSignal horizon = encode_mono_source(impulse(1), {1.2, 0, 1}, 1);
  EXPECT_NEAR(horizon(2, 0), 0.0, 1e-15);
  const MonoSignal s = noise(16, 1);
  // Order 0 yields a single row: the signal times the same channel-0 gain the impulse test
  // expects.
  const AmbisonicSignal omni = encode_mono_source(s, {0.5, 0.2, 1}, 0);
  ASSERT_EQ(omni.rows(), 1);
  EXPECT_TRUE(omni.row(0).transpose().isApprox(s * 0.28209479177387814));
}

TEST(EncodeMono, FloatInputGivesTheSameDoubles) {
  const std::vector<float> f{0.25f, -0.5f, 0.125f};
  const std::vector<double> d(f.begin(), f.end());
  // Widening float to double is exact, so the float overload must match the double overload bit
  // for bit under EXPECT_EQ.
  EXPECT_EQ(encode_mono_source(std::span<const float>(f), {1, 0.2, 3}, 3, AmbisonicNormalization::N3D, true),
            encode_mono_source(std::span<const double>(d), {1, 0.2, 3}, 3, AmbisonicNormalization::N3D, true));
}

TEST(EncodeMono, EveryValueIsSignalTimesGainTimesHarmonic) {
  const MonoSignal s = noise(1000, 13);
  const MonoSourceEncoder encoder({0.9, -0.3, 0.7}, 3, AmbisonicNormalization::SN3D, true);
  // Gain was requested, so distance_gain() holds a value and is dereferenced.
  const double g = *encoder.distance_gain();
  const AmbisonicSignal out = encode_mono_source(s, {0.9, -0.3, 0.7}, 3, AmbisonicNormalization::SN3D, true);
  // Every other sample of an interleaved pair, straight to single precision.
  std::vector<float> strided(500);
  // Channel 5, 500 outputs read with stride 2 (s[0], s[2], ..., s[998]), each written as a float.
  // The check below recomputes the double product and then rounds it.
  encoder.encode_channel(5, s.data(), 500, 2, strided.data());
  for (Eigen::Index i = 0; i < s.size(); ++i) {
    // 16 channels for order 3, i.e. (3+1)^2. ASSERT_EQ fixes the evaluation as (s * g) * harmonic;
    // regrouping would change the rounding.
    for (Eigen::Index k = 0; k < 16; ++k) ASSERT_EQ(out(k, i), (s[i] * g) * encoder.harmonics()[k]) << k << "," << i;
  }
  for (std::size_t i = 0; i < 500; ++i) {
    ASSERT_EQ(strided[i], static_cast<float>((s[2 * static_cast<Eigen::Index>(i)] * g) * encoder.harmonics()[5]));
  }
}

TEST(EncodeStereo, EqualChannelsEqualMonoAndLengthMismatch) {
  const MonoSignal s = noise(64, 2);
  // Identical left and right give a zero side signal, so the result equals the mono encoding at
  // the centre direction.
  const AmbisonicSignal stereo = encode_stereo_source(s, s, {0.4, 0.1, 2}, 0.35, 3);
  const AmbisonicSignal mono = encode_mono_source(s, {0.4, 0.1, 2}, 3);
  EXPECT_TRUE(stereo.isApprox(mono, 1e-14));
  try {
    encode_stereo_source(noise(100, 3), noise(101, 4), {0, 0, 1}, 0.35, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Left and right audio must have the same length");
  }
}

TEST(EncodeStereo, SideSignalSpreadsAcrossWidth) {
  const MonoSignal left = noise(32, 5);
  const MonoSignal right = noise(32, 6);
  const AmbisonicSignal out = encode_stereo_source(left, right, {0.2, 0.0, 1}, 0.6, 2);
  const MonoSignal mid = (left + right) * 0.5;
  const MonoSignal side = (left - right) * 0.5;
  // Width 0.6 is split evenly. The side goes to azimuth 0.2 + 0.3 = 0.5 and its negation to 0.2 -
  // 0.3 = -0.1, while the mid stays at 0.2. No distance gain is applied.
  const AmbisonicSignal expected = encode_mono_source(mid, {0.2, 0, 1}, 2) + encode_mono_source(side, {0.5, 0, 1}, 2) +
                                   encode_mono_source(MonoSignal(-side), {-0.1, 0, 1}, 2);
  EXPECT_TRUE(out.isApprox(expected, 1e-14));
}

TEST(EncodeBatch, AppliesDistanceGainAndChecksCounts) {
  const std::vector<MonoSignal> audios{noise(10, 7), noise(20, 8)};
  const std::vector<SphericalCoord> positions{{0.1, 0.2, 4}, {-1, 0, 0.5}};
  // The batch applies distance gain by default and keeps input order. The check below refuses 2
  // signals against 1 position.
  const auto layers = encode_mono_sources_batch(audios, positions, 2);
  ASSERT_EQ(layers.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(
        layers[i].isApprox(encode_mono_source(audios[i], positions[i], 2, AmbisonicNormalization::SN3D, true), 1e-14));
  }
  try {
    encode_mono_sources_batch(audios, {positions[0]}, 2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Number of audio signals must match number of positions");
  }
}

TEST(EncodeMixed, SumsFromStartToTheLongest) {
  const std::vector<MonoSignal> monos{noise(100, 9), noise(200, 10)};
  const std::vector<SphericalCoord> positions{{0, 0, 1}, {1, 0, 1}};
  // Sources of lengths 100 and 200 are summed aligned at sample 0, and the mix is as long as the
  // longest. Past sample 100 only the second source remains, with its distance gain.
  const AmbisonicSignal mix = encode_mixed_sources_batch(monos, positions, {}, {}, {}, 1);
  ASSERT_EQ(mix.cols(), 200);
  const AmbisonicSignal second = encode_mono_source(monos[1], positions[1], 1, AmbisonicNormalization::SN3D, true);
  EXPECT_TRUE(mix.rightCols(100).isApprox(second.rightCols(100), 1e-14));

  const MonoSignal s = noise(50, 11);
  // A stereo pair given without positions encodes like its mono signal at (0, 0, 1).
  const AmbisonicSignal with_stereo = encode_mixed_sources_batch({}, {}, {{s, s}}, {}, {}, 1);
  EXPECT_TRUE(with_stereo.isApprox(encode_mono_source(s, {0, 0, 1}, 1), 1e-14));
}

TEST(EncodeFromDict, MonosFirstThenStereo) {
  OrderedMap<std::string, SourceDescription> sources;
  const MonoSignal s = noise(16, 12);
  sources.set("pair", SourceDescription{StereoPair{s, s}, {0.3, 0, 1}, std::nullopt});
  sources.set("voice", SourceDescription{s, {0.0, 0.0, 2.0}, std::nullopt});
  const auto layers = encode_sources_from_dict(sources, 1);
  // Output keys list mono sources before stereo pairs, whatever the insertion order: "pair" was
  // set first but comes last. Only the mono layer is compared with distance gain on.
  EXPECT_EQ(layers.keys(), (std::vector<std::string>{"voice", "pair"}));
  EXPECT_TRUE(layers.at("voice").isApprox(encode_mono_source(s, {0, 0, 2}, 1, AmbisonicNormalization::SN3D, true)));
  EXPECT_TRUE(layers.at("pair").isApprox(encode_mono_source(s, {0.3, 0, 1}, 1), 1e-14));
}

}  // namespace
}  // namespace qiro::codec
