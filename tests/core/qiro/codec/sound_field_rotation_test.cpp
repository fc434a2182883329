/*
 * Checks SoundFieldRotation, direction_rotation and rotate_ambisonics against a 3x3 rotation built
 * here with Eigen, independently of the code under test. The central check encodes random
 * directions with compute_all_spherical_harmonics, multiplies by the rotation matrix and compares
 * the result with the encoding of the same direction turned by the oracle, for orders 1 to 30 in
 * all three normalizations. Further tests pin first-order signs, the orthogonality of N3D blocks
 * and the lack of it for SN3D pitch, an exact identity at zero angles, inverse and yaw
 * composition, and the errors for a bad order or scheme.
 */
#include "core/qiro/codec/sound_field_rotation.h"

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "core/qiro/codec/math_utils.h"
#include "core/qiro/codec/processors.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;
using N = AmbisonicNormalization;
// Every test that loops over normalizations walks these three.
constexpr N kSchemes[] = {N::SN3D, N::N3D, N::FUMA};

// The stated convention, built independently of the code under test: yaw
// turns +z toward +x (a right-hand turn about +y), pitch turns +z toward +y
// (a left-hand turn about +x), roll turns +x toward +y (a right-hand turn
// about +z); roll is applied first, yaw last.
Eigen::Matrix3d oracle_rotation(double yaw, double pitch, double roll) {
  using Eigen::AngleAxisd;
  using Eigen::Vector3d;
  // Applied to a vector, the rightmost factor acts first, so roll turns first and yaw last; pitch
  // is negated because turning +z toward +y is a negative right-hand turn about +x.
  return (AngleAxisd(yaw, Vector3d::UnitY()) * AngleAxisd(-pitch, Vector3d::UnitX()) *
          AngleAxisd(roll, Vector3d::UnitZ()))
      .toRotationMatrix();
}

// The codec's encoding of a unit direction (theta from +z toward +x, phi from +y).
Eigen::VectorXd encoding(int order, const Eigen::Vector3d& d, N scheme) {
  // theta = atan2(x, z) is 0 ahead and pi/2 at +x, and phi = acos(y) is measured from +y; for
  // example d = (1, 0, 0) gives theta = pi/2, phi = pi/2. The clamp keeps acos defined when
  // rounding leaves |y| just above 1.
  return compute_all_spherical_harmonics(order, std::atan2(d.x(), d.z()), std::acos(std::clamp(d.y(), -1.0, 1.0)),
                                         scheme);
}

// Three independent normal draws, once normalized, give a direction spread uniformly over the
// sphere.
Eigen::Vector3d random_direction(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Eigen::Vector3d d(normal(rng), normal(rng), normal(rng));
  return d.normalized();
}

double max_abs(const Eigen::MatrixXd& m) { return m.cwiseAbs().maxCoeff(); }

// --- Rotating an encoding equals encoding the rotated direction --------------

class RotationMapsEncodings : public testing::TestWithParam<std::tuple<int, N>> {};

TEST_P(RotationMapsEncodings, AgainstThreeByThreeOracle) {
  const auto [order, scheme] = GetParam();
  // The seed depends on both order and scheme, so each parameter case draws its own angles and
  // repeats them on every run.
  std::mt19937 rng(static_cast<unsigned>(order * 10 + static_cast<int>(scheme)));
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  for (int trial = 0; trial < 4; ++trial) {
    const double yaw = angle(rng), pitch = angle(rng), roll = angle(rng);
    const SoundFieldRotation rotation(order, yaw, pitch, roll, scheme);
    const Eigen::Matrix3d r = oracle_rotation(yaw, pitch, roll);
    const Eigen::MatrixXd matrix = rotation.matrix();
    // The comparison is made on encodings rather than on matrices, so it also holds for SN3D and
    // FuMa, whose rotation matrices need not be orthogonal.
    for (int k = 0; k < 6; ++k) {
      const Eigen::Vector3d d = random_direction(rng);
      const Eigen::VectorXd expected = encoding(order, r * d, scheme);
      EXPECT_LT(max_abs(matrix * encoding(order, d, scheme) - expected), 1e-9) << "trial " << trial << " dir " << k;
    }
  }
}

// Test names come out as the scheme's name, then "_Order", then the order; gtest accepts only
// letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(OrdersAndSchemes, RotationMapsEncodings,
                         testing::Combine(testing::Values(1, 3, 7, 15, 30), testing::ValuesIn(kSchemes)),
                         [](const testing::TestParamInfo<std::tuple<int, N>>& info) {
                           return normalization_name(std::get<1>(info.param)) + "_Order" +
                                  std::to_string(std::get<0>(info.param));
                         });

// --- Worked signs ---------------------------------------------------------------

struct WorkedRotation {
  const char* name;
  double yaw, pitch, roll;
  Eigen::Vector4d from, to;  // first-order SN3D vectors
};

TEST(SoundFieldRotation, WorkedSignsInSN3D) {
  const Eigen::Vector4d ahead(0.282095, 0, 0, -0.690988);
  const Eigen::Vector4d right(0.282095, -0.690988, 0, 0);
  const Eigen::Vector4d up(0.282095, 0, 0.488603, 0);
  const WorkedRotation cases[] = {
      {"yaw takes ahead to the right", kPi / 2, 0, 0, ahead, right},
      {"pitch takes ahead to straight up", 0, kPi / 2, 0, ahead, up},
      {"roll takes the right to straight up", 0, 0, kPi / 2, right, up},
  };
  for (const auto& c : cases) {
    // The tolerance of 1e-6 matches the six significant digits of the vectors above.
    const Eigen::VectorXd turned = SoundFieldRotation(1, c.yaw, c.pitch, c.roll).matrix() * c.from;
    EXPECT_LT(max_abs(turned - c.to), 1e-6) << c.name << ": " << turned.transpose();
  }
}

// --- Orthogonality ----------------------------------------------------------------

TEST(SoundFieldRotation, N3DBlocksAreOrthogonalUpToOrderSixty) {
  // Order 60 gives 61 blocks; block l is (2l+1) x (2l+1), so the largest is 121 x 121. In N3D
  // every block must satisfy B^T B = I.
  const SoundFieldRotation rotation(60, 0.7, -1.3, 2.9, N::N3D);
  for (int l = 0; l <= 60; ++l) {
    const Eigen::MatrixXd& b = rotation.block(l);
    EXPECT_LT(max_abs(b.transpose() * b - Eigen::MatrixXd::Identity(2 * l + 1, 2 * l + 1)), 1e-10) << l;
  }
}

TEST(SoundFieldRotation, SN3DPitchIsNotOrthogonalYetMapsEncodings) {
  // Order 3 gives a 16 x 16 matrix. A quarter-turn pitch mixes channels of one degree that carry
  // different SN3D scales, so B^T B misses the identity by more than 0.1, while the matrix still
  // maps encodings to within 1e-12.
  const SoundFieldRotation pitch(3, 0, kPi / 2, 0, N::SN3D);
  const Eigen::MatrixXd m = pitch.matrix();
  EXPECT_GT(max_abs(m.transpose() * m - Eigen::MatrixXd::Identity(16, 16)), 0.1);
  const Eigen::Vector3d d = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
  EXPECT_LT(max_abs(m * encoding(3, d, N::SN3D) - encoding(3, oracle_rotation(0, kPi / 2, 0) * d, N::SN3D)), 1e-12);
  // A pure yaw only mixes channels of equal scale, so it stays orthogonal.
  const Eigen::MatrixXd yaw = SoundFieldRotation(3, 1.1, 0, 0, N::SN3D).matrix();
  EXPECT_LT(max_abs(yaw.transpose() * yaw - Eigen::MatrixXd::Identity(16, 16)), 1e-12);
}

// --- Identity, inverse, composition ------------------------------------------------

TEST(SoundFieldRotation, ZeroAnglesGiveTheIdentityExactly) {
  for (N scheme : kSchemes) {
    for (int order : {0, 1, 4, 9}) {
      const Eigen::Index side = (order + 1) * (order + 1);
      // EXPECT_EQ compares exactly, so zero angles must give exact ones and zeros, not values
      // within rounding of them.
      EXPECT_EQ(SoundFieldRotation(order, 0, 0, 0, scheme).matrix(), Eigen::MatrixXd::Identity(side, side))
          << normalization_name(scheme) << " " << order;
    }
  }
}

TEST(SoundFieldRotation, InverseUndoesAndYawsCompose) {
  for (N scheme : kSchemes) {
    // The inverse of yaw * pitch * roll undoes the three turns in reverse order.
    const Eigen::MatrixXd there = SoundFieldRotation(6, 0.4, -0.9, 1.7, scheme).matrix();
    // With there = Y P R, back = R^-1 P^-1 Y^-1 undoes yaw first and roll last; order 6 gives (6 +
    // 1)^2 = 49 channels.
    const Eigen::MatrixXd back = SoundFieldRotation(6, 0, 0, -1.7, scheme).matrix() *
                                 SoundFieldRotation(6, 0, 0.9, 0, scheme).matrix() *
                                 SoundFieldRotation(6, -0.4, 0, 0, scheme).matrix();
    EXPECT_LT(max_abs(back * there - Eigen::MatrixXd::Identity(49, 49)), 1e-10) << normalization_name(scheme);

    // Turns about one axis add up: 1.2 and then -0.5 must equal a single yaw of 0.7.
    const Eigen::MatrixXd two_steps =
        SoundFieldRotation(6, 1.2, 0, 0, scheme).matrix() * SoundFieldRotation(6, -0.5, 0, 0, scheme).matrix();
    EXPECT_LT(max_abs(two_steps - SoundFieldRotation(6, 0.7, 0, 0, scheme).matrix()), 1e-12)
        << normalization_name(scheme);
  }
}

TEST(SoundFieldRotation, DirectionRotationFollowsTheStatedConvention) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  for (int i = 0; i < 10; ++i) {
    const double y = angle(rng), p = angle(rng), r = angle(rng);
    // A tolerance of 1e-14 leaves room only for rounding, so the sign of pitch and the order of
    // the three turns must match the oracle exactly.
    EXPECT_LT(max_abs(direction_rotation(y, p, r) - oracle_rotation(y, p, r)), 1e-14);
  }
}

TEST(SoundFieldRotation, RefusesBadOrderAndScheme) {
  EXPECT_THROW(SoundFieldRotation(-1, 0, 0, 0), std::invalid_argument);
  try {
    // Casting 9 to N yields a value outside the enum; the message must show it as the integer 9.
    SoundFieldRotation(2, 0, 0, 0, static_cast<N>(9));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported normalization: 9");
  }
}

// --- The signal-level function ------------------------------------------------------

TEST(RotateAmbisonics, TurnsEverySampleInTheGivenNormalization) {
  // Nine channels are the (2 + 1)^2 harmonics of order 2, over three samples; scaling column t by
  // t + 1 checks that every sample is turned on its own.
  AmbisonicSignal signal(9, 3);
  const Eigen::Vector3d d = Eigen::Vector3d(-0.2, 0.4, 0.9).normalized();
  for (N scheme : kSchemes) {
    for (Eigen::Index t = 0; t < 3; ++t) signal.col(t) = encoding(2, d, scheme) * (t + 1.0);
    const AmbisonicSignal turned = rotate_ambisonics(signal, 0.3, 0.2, -0.6, scheme);
    const Eigen::VectorXd target = encoding(2, oracle_rotation(0.3, 0.2, -0.6) * d, scheme);
    for (Eigen::Index t = 0; t < 3; ++t) EXPECT_LT(max_abs(turned.col(t) - target * (t + 1.0)), 1e-12);
  }
  // After the loop the signal holds the FuMa encoding; zero angles with the default scheme must
  // return it unchanged.
  EXPECT_EQ(rotate_ambisonics(signal, 0, 0, 0), signal);
}

}  // namespace
}  // namespace qiro::codec
