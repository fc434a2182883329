/*
 * Checks the codec's signal processors against values rebuilt by hand. A yaw rotation is compared
 * with a first-order cosine and sine mix, mode-matching decoding with spherical harmonics divided
 * by the loudspeaker count, and projection decoding with a source placed exactly on one
 * loudspeaker. Error paths are pinned by their exact exception messages, for an incomplete channel
 * count and for an unknown method name. Test signals come from a seeded generator, so each run
 * sees the same numbers.
 */
#include "core/qiro/codec/processors.h"

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/math_utils.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;

// Fills every coefficient with standard normal draws from a Mersenne Twister seeded by seed, so a
// failing case reproduces exactly.
AmbisonicSignal random_signal(Eigen::Index channels, Eigen::Index samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  AmbisonicSignal s(channels, samples);
  for (Eigen::Index i = 0; i < s.size(); ++i) s.data()[i] = normal(rng);
  return s;
}

// What a rotation does to directions is tested in sound_field_rotation_test.
TEST(Rotate, IdentityAndChannelCheck) {
  const AmbisonicSignal s = random_signal(9, 32, 1);
  // Zero angles must return the input bit for bit, not merely approximately.
  EXPECT_EQ(rotate_ambisonics(s, 0, 0, 0), s);
  // A yaw keeps the omnidirectional and the vertical channel and turns X into Y.
  const double a = 0.7;
  const AmbisonicSignal yawed = rotate_ambisonics(AmbisonicSignal(s.topRows(4)), a, 0, 0);
  EXPECT_EQ(yawed.row(0), s.row(0));
  EXPECT_TRUE(yawed.row(2).isApprox(s.row(2)));
  EXPECT_TRUE(yawed.row(1).isApprox(s.row(1) * std::cos(a) + s.row(3) * std::sin(a)));
  EXPECT_TRUE(yawed.row(3).isApprox(s.row(3) * std::cos(a) - s.row(1) * std::sin(a)));
  try {
    // Five channels fit no order, since complete orders have (order + 1) squared channels: 1, 4,
    // 9, 16 and so on.
    rotate_ambisonics(AmbisonicSignal::Zero(5, 3), 0.1, 0, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Number of channels 5 does not correspond to a complete ambisonic order");
  }
}

TEST(Decode, ModeMatchingIsAQuarterOfTheHarmonicSum) {
  SpeakerDirections ring(4, 2);
  // Four horizontal loudspeakers a quarter turn apart; each row holds an azimuth followed by an
  // elevation of zero.
  ring << 0, 0, kPi / 2, 0, kPi, 0, 3 * kPi / 2, 0;
  const AmbisonicSignal s = random_signal(4, 16, 2);
  const SpeakerFeeds feeds = decode_to_speakers(s, ring, "mode_matching");
  ASSERT_EQ(feeds.rows(), 4);
  for (Eigen::Index i = 0; i < 4; ++i) {
    // The harmonics take a colatitude, hence pi/2 minus the elevation.
    const Eigen::VectorXd y = compute_all_spherical_harmonics(1, ring(i, 0), kPi / 2 - ring(i, 1));
    EXPECT_TRUE(feeds.row(i).isApprox((y.transpose() * s) / 4.0, 1e-14)) << i;
  }
}

TEST(Decode, ProjectionReproducesASourceAtALoudspeaker) {
  // A tetrahedron: four directions with an invertible first-order matrix.
  const double e = std::asin(1.0 / 3.0);
  SpeakerDirections tetra(4, 2);
  tetra << 0, kPi / 2, 0, -e, 2 * kPi / 3, -e, 4 * kPi / 3, -e;
  Eigen::VectorXd mono = Eigen::VectorXd::LinSpaced(20, -1, 1);
  const AmbisonicSignal encoded = encode_mono_source(mono, {tetra(2, 0), tetra(2, 1), 3.0}, 1);
  const SpeakerFeeds projection = decode_to_speakers(encoded, tetra);
  for (Eigen::Index i = 0; i < 4; ++i) {
    const Eigen::VectorXd expected = i == 2 ? mono : Eigen::VectorXd::Zero(20);
    EXPECT_TRUE((projection.row(i).transpose() - expected).cwiseAbs().maxCoeff() < 1e-12) << i;
  }
  const SpeakerFeeds energy = decode_to_speakers(encoded, tetra, "energy_preserving");
  // For this layout the energy-preserving decoder gives exactly half the projection feeds.
  EXPECT_TRUE(energy.isApprox(projection / 2.0, 1e-12));
}

TEST(Decode, MaxReAboveOrderThreeStaysFinite) {
  SpeakerDirections many(40, 2);
  // Forty directions: the sine of the elevation steps evenly from 39/40 down to -39/40, and the
  // azimuth grows by a fixed step. They are fed a 25-channel, fourth-order signal.
  for (int i = 0; i < 40; ++i) many.row(i) << 2.399963 * i, std::asin(1.0 - (2.0 * i + 1) / 40.0);
  const SpeakerFeeds feeds = decode_to_speakers(random_signal(25, 8, 3), many, "max_re");
  EXPECT_TRUE(feeds.allFinite());
  EXPECT_LT(feeds.cwiseAbs().maxCoeff(), 100.0);
}

TEST(Decode, UnknownMethod) {
  SpeakerDirections one(1, 2);
  one << 0, 0;
  try {
    decode_to_speakers(AmbisonicSignal::Zero(4, 1), one, "vbap");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown decoding method: vbap");
  }
}

}  // namespace
}  // namespace qiro::codec
