/*
 * Checks the numeric helpers behind the codec: factorials, associated Legendre functions,
 * normalization factors, real spherical harmonics in scalar, matrix and fixed-size forms, rotation
 * matrices built from Wigner small-d blocks, ACN and FuMa channel reordering and distance gain.
 * Harmonics are indexed by ACN, l * l + l + m, with theta as azimuth and phi as the polar angle
 * whose cosine feeds the Legendre function. Several tests demand bit-for-bit equality between
 * evaluators, so the compared forms must use the same arithmetic. The memo tests check that cached
 * tables stay stable after eviction and under concurrent use.
 */
#include "core/qiro/codec/math_utils.h"

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <array>

#include "support/error_text.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;
using N = AmbisonicNormalization;

using testing::message_of;

TEST(Factorials, ValuesAndDomain) {
  EXPECT_EQ(factorial(0), 1.0L);
  EXPECT_EQ(factorial(5), 120.0L);
  EXPECT_EQ(factorial(20), 2432902008176640000.0L);
  EXPECT_EQ(double_factorial(7), 105.0L);
  EXPECT_EQ(double_factorial(8), 384.0L);
  EXPECT_THROW(factorial(-1), MathError::DomainError);
  EXPECT_EQ(message_of([] { factorial(-1); }), "Factorial not defined for negative numbers");
  EXPECT_EQ(message_of([] { double_factorial(-3); }), "Double factorial not defined for negative numbers");
  // factorial_ratio(a, b) is a! / b!, here 1! / 3! = 1/6; the large case is checked against lgamma
  // differences.
  EXPECT_DOUBLE_EQ(factorial_ratio(1, 3), 1.0 / 6.0);
  EXPECT_NEAR(factorial_ratio(10, 40), std::exp(std::lgamma(11.0) - std::lgamma(41.0)), 1e-50);
}

struct LegendreCase {
  int l, m;
  double x, expected;
};

TEST(AssociatedLegendre, KnownValues) {
  const LegendreCase cases[] = {
      {2, 1, 0.5, -1.299038105676658},
      {3, 2, 0.1, 1.485},
      {2, 3, 0.3, 0.0},
      {0, 0, 1.5, 1.0},
      {1, 1, 0.6, -0.8},
      {1, 0, 0.25, 0.25},
      {2, 0, 0.5, -0.125},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(associated_legendre(c.l, c.m, c.x), c.expected, 1e-9) << c.l << "," << c.m;
  }
  for (double x : {-0.7, 0.2, 0.9}) {
    // Negative orders follow (-1)^m (l-m)!/(l+m)! times the positive order: -1/2 for l = 1, m = 1
    // and 1!/5! = 1/120 for l = 3, m = 2.
    EXPECT_DOUBLE_EQ(associated_legendre(1, -1, x), -0.5 * associated_legendre(1, 1, x));
    EXPECT_NEAR(associated_legendre(3, -2, x), associated_legendre(3, 2, x) / 120.0, 1e-15);
  }
  // The clip at +-0.9999999999 leaves a small non-zero value at the poles.
  EXPECT_NE(associated_legendre(1, 1, 1.0), 0.0);
  EXPECT_NEAR(associated_legendre(1, 1, 1.0), 0.0, 1e-4);
  // High negative orders go through the floating-point product.
  EXPECT_NEAR(associated_legendre(15, -12, 0.3) / associated_legendre(15, 12, 0.3), factorial_ratio(3, 27), 1e-35);
}

TEST(AssociatedLegendre, DomainErrors) {
  EXPECT_EQ(message_of([] { associated_legendre(1, 0, 1.5); }),
            "Input x must be in range [-1, 1], got values outside this range");
  EXPECT_THROW(associated_legendre(1, 0, 1.5), MathError::DomainError);
  EXPECT_EQ(message_of([] { associated_legendre(-1, 0, 0.5); }), "Degree l must be non-negative, got -1");
  // A value just above 1 is still accepted and clipped rather than refused.
  EXPECT_NO_THROW(associated_legendre(1, 0, 1.00000000005));
  const Eigen::ArrayXd xs = (Eigen::ArrayXd(3) << 0.1, 0.5, 0.9).finished();
  const Eigen::ArrayXd values = associated_legendre(2, 1, xs);
  // The array overload gives each element the scalar result exactly.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(values[i], associated_legendre(2, 1, xs[i]));
  // One element outside the range fails the whole array.
  EXPECT_THROW(associated_legendre(2, 1, (Eigen::ArrayXd(2) << 0.1, -2.0).finished()), MathError::DomainError);
}

TEST(Normalization, OverallFactorsOfDegreesUpToTwo) {
  struct Row {
    int l, m;
    double sn3d, n3d, fuma;
  };
  const Row rows[] = {
      {0, 0, 0.282095, 0.282095, 0.707107},  {1, 1, 0.690988, 0.488603, 1.414214},
      {1, -1, 0.690988, 0.488603, 1.414214}, {1, 0, 0.488603, 0.488603, 1.000000},
      {2, 2, 0.257516, 0.182091, 0.257516},  {2, -2, 0.257516, 0.182091, 0.257516},
      {2, 1, 0.515032, 0.364183, 0.515032},  {2, -1, 0.515032, 0.364183, 0.515032},
      {2, 0, 0.630783, 0.630783, 0.892062},
  };
  for (const Row& row : rows) {
    const int acn = row.l * row.l + row.l + row.m;
    const auto index = static_cast<std::size_t>(acn);
    // Normalization factors exclude the sqrt(2) of the m != 0 harmonics, so it is applied here
    // before comparing to the table.
    const double extra = row.m == 0 ? 1.0 : std::sqrt(2.0);
    EXPECT_NEAR(normalization_factors(2, N::SN3D)[index] * extra, row.sn3d, 1e-6);
    EXPECT_NEAR(normalization_factors(2, N::N3D)[index] * extra, row.n3d, 1e-6);
    EXPECT_NEAR(normalization_factors(2, N::FUMA)[index] * extra, row.fuma, 1e-6);
  }
  // Any enumerator value outside the known schemes is refused with its number.
  EXPECT_EQ(message_of([] { normalization_factors(1, static_cast<N>(9)); }), "Unsupported normalization: 9");
}

TEST(SphericalHarmonics, FirstOrderVectors) {
  struct Case {
    double theta, phi;
    std::array<double, 4> expected;
  };
  const Case cases[] = {
      {0.0, kPi / 2, {0.282095, 0, 0, -0.690988}},
      {kPi / 2, kPi / 2, {0.282095, -0.690988, 0, 0}},
      {0.0, 0.0, {0.282095, 0, 0.488603, -1e-5}},
  };
  for (const Case& c : cases) {
    // Without a normalization argument the values match the SN3D column above: W = 0.282095 and
    // the first-degree entries 0.690988.
    const Eigen::VectorXd h = compute_all_spherical_harmonics(1, c.theta, c.phi);
    ASSERT_EQ(h.size(), 4);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(h[k], c.expected[static_cast<std::size_t>(k)], 1e-5) << k;
  }
  EXPECT_NEAR(real_spherical_harmonic(0, 0, 1.0, 2.0, N::FUMA), 0.707107, 1e-6);
  EXPECT_EQ(message_of([] { real_spherical_harmonic(-1, 0, 0, 0); }), "Degree l must be non-negative");
  EXPECT_EQ(message_of([] { real_spherical_harmonic(1, 2, 0, 0); }), "Order m must satisfy -l <= m <= l");
}

TEST(SphericalHarmonics, MatchLegendreDefinitionAtHighOrder) {
  const double theta = 0.7, phi = 1.1;
  const Eigen::VectorXd h = compute_all_spherical_harmonics(9, theta, phi, N::N3D);
  const auto& factors = normalization_factors(9, N::N3D);
  for (int l = 0; l <= 9; ++l) {
    for (int m = -l; m <= l; ++m) {
      const int am = std::abs(m);
      const double p = associated_legendre(l, am, std::cos(phi));
      const int acn = l * l + l + m;
      const double factor = factors[static_cast<std::size_t>(acn)];
      const double expected = m == 0  ? factor * p
                              : m > 0 ? factor * std::sqrt(2.0) * p * std::cos(am * theta)
                                      : factor * std::sqrt(2.0) * p * std::sin(am * theta);
      // Exact equality requires the evaluator to use the same factor, Legendre value and
      // trigonometric product as this reference.
      EXPECT_EQ(h[l * l + l + m], expected) << l << "," << m;
    }
  }
}

// Gauss-Legendre nodes and weights on [-1, 1] (Newton on P_n).
void gauss_legendre(int n, std::vector<double>& nodes, std::vector<double>& weights) {
  // Each root starts from cos(pi (i - 0.25) / (n + 0.5)) and is refined by Newton steps.
  for (int i = 1; i <= n; ++i) {
    double x = std::cos(kPi * (i - 0.25) / (n + 0.5));
    double dp = 0.0;
    for (int iter = 0; iter < 100; ++iter) {
      double p0 = 1.0, p1 = x;
      // Three-term recurrence leaves P_n in p1 and P_{n-1} in p0.
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      // Derivative of P_n from n (x P_n - P_{n-1}) / (x^2 - 1).
      dp = n * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-16) break;
    }
    nodes.push_back(x);
    // Weight 2 / ((1 - x^2) P_n'(x)^2).
    weights.push_back(2.0 / ((1.0 - x * x) * dp * dp));
  }
}

TEST(SphericalHarmonics, N3DIsOrthonormalUpToOrderSeven) {
  constexpr int kOrder = 7;
  std::vector<double> nodes, weights;
  // Sixteen nodes in cos(phi) and 32 even azimuths integrate products of degree-7 harmonics
  // exactly; the azimuth weight 2 pi / 32 completes the sphere measure.
  gauss_legendre(16, nodes, weights);
  constexpr int kAzimuths = 32;
  std::vector<double> thetas, phis, quad_weights;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (int j = 0; j < kAzimuths; ++j) {
      thetas.push_back(2 * kPi * j / kAzimuths);
      phis.push_back(std::acos(nodes[i]));
      quad_weights.push_back(weights[i] * 2 * kPi / kAzimuths);
    }
  }
  const Eigen::MatrixXd y = spherical_harmonic_matrix_batch(kOrder, thetas, phis, N::N3D);
  const Eigen::VectorXd w =
      Eigen::Map<const Eigen::VectorXd>(quad_weights.data(), static_cast<Eigen::Index>(quad_weights.size()));
  // Gram matrix of the 64 = (7 + 1)^2 harmonics under the quadrature; N3D must make it the
  // identity.
  const Eigen::MatrixXd gram = y.transpose() * w.asDiagonal() * y;
  EXPECT_TRUE(gram.isApprox(Eigen::MatrixXd::Identity(64, 64), 1e-8))
      << (gram - Eigen::MatrixXd::Identity(64, 64)).cwiseAbs().maxCoeff();
}

TEST(SphericalHarmonics, RowAndColumnFormsAgreeExactly) {
  const std::vector<double> thetas{0.0, 1.0, -2.5, 3.0};
  const std::vector<double> phis{0.0, 0.4, 1.9, kPi};
  for (N scheme : {N::SN3D, N::N3D, N::FUMA}) {
    EXPECT_EQ(spherical_harmonic_matrix(5, thetas, phis, scheme),
              spherical_harmonic_matrix_batch(5, thetas, phis, scheme));
  }
  // Theta and phi lists of different lengths are refused.
  EXPECT_THROW(spherical_harmonic_matrix(2, thetas, std::vector<double>{0.0}), std::invalid_argument);
}

TEST(Rotation, IdentityAndYawRollDiagonal) {
  EXPECT_TRUE(sh_rotation_matrix(4, 0, 0, 0).isApprox(Eigen::MatrixXd::Identity(25, 25)));
  const double a = 0.4, c = -1.1;
  const Eigen::MatrixXd r = sh_rotation_matrix(4, a, 0.0, c);
  for (int l = 0; l <= 4; ++l) {
    for (int m = -l; m <= l; ++m) {
      const int i = l * l + l + m;
      // With zero pitch, the test expects yaw and roll to add into a diagonal of cos(m (a + c))
      // and exact zeros elsewhere.
      EXPECT_NEAR(r(i, i), std::cos(m * (a + c)), 1e-12);
      for (int j = 0; j < 25; ++j) {
        if (j != i) {
          EXPECT_EQ(r(i, j), 0.0);
        }
      }
    }
  }
}

TEST(Rotation, PitchPreservesEnergyPerDegree) {
  constexpr int kOrder = 6;
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  Eigen::VectorXd signal(49);
  // A fixed seed keeps the random coefficients the same on every run.
  for (auto& v : signal) v = normal(rng);
  const Eigen::VectorXd rotated = sh_rotation_matrix(kOrder, 0.0, 0.83, 0.0) * signal;
  for (int l = 0; l <= kOrder; ++l) {
    // Rotation mixes only channels of the same degree, so each block of 2l + 1 channels keeps its
    // squared norm.
    EXPECT_NEAR(rotated.segment(l * l, 2 * l + 1).squaredNorm(), signal.segment(l * l, 2 * l + 1).squaredNorm(), 1e-9)
        << l;
  }
}

TEST(Rotation, SmallDComposes) {
  // Entries are indexed by m + l, so (2, 2) is m' = m = 1 for l = 1.
  EXPECT_NEAR(wigner_small_d(1, 0.3)(2, 2), (1 + std::cos(0.3)) / 2, 1e-15);
  EXPECT_NEAR(wigner_small_d(1, 0.3)(2, 1), -std::sin(0.3) / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(wigner_small_d(1, 0.3)(2, 0), (1 - std::cos(0.3)) / 2, 1e-15);
  for (int l = 1; l <= 7; ++l) {
    const Eigen::MatrixXd product = wigner_small_d(l, 0.5) * wigner_small_d(l, 0.9);
    // Rotations about the same axis compose, so d(0.5) d(0.9) = d(1.4).
    EXPECT_TRUE(product.isApprox(wigner_small_d(l, 1.4), 1e-10)) << l;
    EXPECT_TRUE(wigner_small_d(l, 0.0).isApprox(Eigen::MatrixXd::Identity(2 * l + 1, 2 * l + 1)));
  }
}

TEST(Rotation, MemoisedResultsAreStable) {
  // More distinct angles than the memo holds, then the first again.
  const Eigen::MatrixXd first = sh_rotation_matrix(2, 0.1, 0.2, 0.3);
  for (int i = 0; i < 600; ++i) (void)sh_rotation_matrix(2, 0.001 * i, 0.2, 0.3);
  // The recomputed matrix must equal the first bit for bit after eviction.
  EXPECT_EQ(sh_rotation_matrix(2, 0.1, 0.2, 0.3), first);
}

TEST(Memoisation, ConcurrentReadersSeeTheSameTables) {
  // Each thread asks for tables the others may be building at the same time.
  auto work = [](int seed, std::vector<Eigen::MatrixXd>& out) {
    for (int i = 0; i < 40; ++i) {
      const double angle = 0.01 * ((seed + i) % 10);
      out.push_back(sh_rotation_matrix(4, angle, 2 * angle, 0.5));
      // Orders cycle over 6 to 8 and the normalization over enumerator values 1 to 3.
      out.push_back(compute_all_spherical_harmonics(6 + i % 3, angle, 1.0, static_cast<N>(1 + i % 3)));
    }
  };
  std::vector<std::vector<Eigen::MatrixXd>> results(4);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t, std::ref(results[static_cast<std::size_t>(t)]));
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    std::vector<Eigen::MatrixXd> expected;
    // Each thread's results are compared to a single-threaded rerun with the same seed.
    work(t, expected);
    EXPECT_EQ(results[static_cast<std::size_t>(t)], expected);
  }
}

TEST(ChannelOrder, AcnFumaRoundTripAndErrors) {
  AmbisonicSignal acn(4, 2);
  acn << 1, 1, 2, 2, 3, 3, 4, 4;  // W, Y, Z, X
  const AmbisonicSignal fuma = convert_acn_to_fuma(acn);
  // ACN order W, Y, Z, X becomes FuMa order W, X, Y, Z.
  EXPECT_EQ(fuma.col(0), (Eigen::Vector4d(1, 4, 2, 3)));  // W, X, Y, Z
  EXPECT_EQ(convert_fuma_to_acn(fuma), acn);
  // Five channels is not a square of (order + 1).
  EXPECT_EQ(message_of([] { convert_acn_to_fuma(AmbisonicSignal::Zero(5, 1)); }),
            "Number of channels 5 does not correspond to a complete ambisonic order");
  // Twenty-five channels is a complete ACN order but not an accepted FuMa layout.
  EXPECT_EQ(message_of([] { convert_fuma_to_acn(AmbisonicSignal::Zero(25, 1)); }),
            "Number of channels 25 does not correspond to a standard FuMa layout");
  AmbisonicSignal third = AmbisonicSignal::Ones(16, 1);
  const AmbisonicSignal back = convert_fuma_to_acn(third);
  // For 16 channels the last 7 rows, the third-degree channels, come out as zeros in both
  // directions.
  EXPECT_EQ(back.bottomRows(7).sum(), 0.0);
  EXPECT_EQ(convert_acn_to_fuma(third).bottomRows(7).sum(), 0.0);
}

TEST(DistanceGain, NearFieldAndInverseDistance) {
  // The cases fit 2 - d up to 1 m and 1 / d beyond it.
  const std::pair<double, double> cases[] = {{0.0, 2.0}, {0.5, 1.5}, {1.0, 1.0}, {2.0, 0.5}, {4.0, 0.25}};
  for (const auto& [distance, gain] : cases) {
    EXPECT_DOUBLE_EQ(enhanced_distance_attenuation(distance), gain);
    // Distances are magnitudes: -3 m is as far as 3 m, never a boost.
    EXPECT_DOUBLE_EQ(enhanced_distance_attenuation(-distance), gain);
    EXPECT_DOUBLE_EQ(enhanced_distance_model_with_air_absorption(-distance, 8000.0),
                     enhanced_distance_model_with_air_absorption(distance, 8000.0));
  }
  EXPECT_DOUBLE_EQ(enhanced_distance_attenuation(1.0, std::nullopt, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(enhanced_distance_model_with_air_absorption(2.0, 1000.0), 0.5);
  // At 4000 Hz and 2 m the 1 / d gain is further scaled by 10^(-(0.2 * 2 / 1000) / 20).
  EXPECT_DOUBLE_EQ(enhanced_distance_model_with_air_absorption(2.0, 4000.0),
                   0.5 * std::pow(10.0, -0.2 * 2.0 / 1000.0 / 20.0));
}

// The real-time evaluator gives compute_all_spherical_harmonics' numbers bit
// for bit, at every order it takes and in every normalisation, poles included.
TEST(FixedHarmonics, EqualsTheAllocatingEvaluatorBitForBit) {
  // Directions include both poles, phi = 0 and phi = pi.
  const double directions[][2] = {{0.0, 1.5707963267948966}, {1.2, 0.3}, {-2.9, 2.7}, {3.14159, 0.0},
                                  {0.5, 3.141592653589793},  {-0.7, 1.9}};
  for (AmbisonicNormalization scheme :
       {AmbisonicNormalization::SN3D, AmbisonicNormalization::N3D, AmbisonicNormalization::FUMA}) {
    for (int order = 0; order <= FixedHarmonics::kMaxOrder; ++order) {
      const FixedHarmonics fixed(order, scheme);
      ASSERT_EQ(fixed.channels(), (order + 1) * (order + 1));
      for (const auto& [theta, phi] : directions) {
        // The buffer is sized for the largest order, so only the first channels() entries are
        // compared.
        std::array<double, FixedHarmonics::kMaxChannels> out{};
        fixed.evaluate(theta, phi, out.data());
        const Eigen::VectorXd expected = compute_all_spherical_harmonics(order, theta, phi, scheme);
        for (int c = 0; c < fixed.channels(); ++c) ASSERT_EQ(out[c], expected[c]) << order << " " << c;
      }
    }
  }
  // Order 8 is past the fixed evaluator's range and order -1 is below it; both are refused.
  EXPECT_THROW(FixedHarmonics(8, AmbisonicNormalization::SN3D), std::invalid_argument);
  EXPECT_THROW(FixedHarmonics(-1, AmbisonicNormalization::SN3D), std::invalid_argument);
}

}  // namespace
}  // namespace qiro::codec
