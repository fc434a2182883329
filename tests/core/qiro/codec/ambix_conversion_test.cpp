/*
 * Checks that the codec's encoder output, multiplied by the per-channel factors from
 * ambix_channel_factors, equals AmbiX harmonics in ACN order with SN3D and no Condon-Shortley
 * phase. Helpers turn an AmbiX azimuth and elevation into two things: the codec's spherical
 * position and an AmbiX unit vector. Reference harmonics come from closed-form polynomials up to
 * order 3 and from associated Legendre functions at any order. encode_and_convert runs a short
 * signal through encode_mono_source and the factors, returning values per sample and channel, so
 * each reference times each sample can be compared. The property tests repeat for SN3D, N3D and
 * FUMA encoding.
 */
#include "core/qiro/codec/ambix_conversion.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "core/qiro/codec/encoders.h"

namespace qiro::codec {
namespace {

// A direction as AmbiX sees it: unit vector with x front, y left, z up.
struct AmbixDirection {
  double x, y, z;
};

// The codec's spherical position (azimuth from front toward the right) of an
// AmbiX azimuth (counter-clockwise from the front) and elevation, in degrees.
codec::SphericalCoord codec_position(double ambix_azimuth_deg, double elevation_deg) {
  constexpr double kDeg = std::numbers::pi / 180.0;
  // The sign flip turns the counter-clockwise AmbiX azimuth into the codec's azimuth toward the
  // right: AmbiX 90 degrees (left) becomes -pi/2. The distance is fixed at 2.0 for every call.
  return {-ambix_azimuth_deg * kDeg, elevation_deg * kDeg, 2.0};
}

// Spherical to Cartesian with elevation measured from the horizontal plane: azimuth 90, elevation
// 0 gives (0, 1, 0), straight left.
AmbixDirection ambix_direction(double azimuth_deg, double elevation_deg) {
  constexpr double kDeg = std::numbers::pi / 180.0;
  const double az = azimuth_deg * kDeg;
  const double el = elevation_deg * kDeg;
  return {std::cos(az) * std::cos(el), std::sin(az) * std::cos(el), std::sin(el)};
}

// Closed-form AmbiX (ACN, SN3D, no Condon-Shortley phase) up to order 3.
std::vector<double> closed_form_ambix(int order, const AmbixDirection& d) {
  const double x = d.x, y = d.y, z = d.z;
  const double s3 = std::sqrt(3.0);
  // All 16 ACN channels through order 3. Entry index is l*l + l + m, so entry 8 is l = 2, m = 2
  // and entry 15 is l = 3, m = 3.
  std::vector<double> all{1.0,
                          y,
                          z,
                          x,
                          s3 * x * y,
                          s3 * y * z,
                          0.5 * (3 * z * z - 1),
                          s3 * x * z,
                          0.5 * s3 * (x * x - y * y),
                          std::sqrt(5.0 / 8.0) * y * (3 * x * x - y * y),
                          std::sqrt(15.0) * x * y * z,
                          std::sqrt(3.0 / 8.0) * y * (5 * z * z - 1),
                          0.5 * z * (5 * z * z - 3),
                          std::sqrt(3.0 / 8.0) * x * (5 * z * z - 1),
                          0.5 * std::sqrt(15.0) * z * (x * x - y * y),
                          std::sqrt(5.0 / 8.0) * x * (x * x - 3 * y * y)};
  // ACN puts lower orders first, so keeping (order+1)^2 entries yields the lower-order set: order
  // 1 keeps 4 and order 2 keeps 9. The list only covers orders up to 3.
  const auto side = static_cast<std::size_t>(order) + 1;
  all.resize(side * side);
  return all;
}

// The general AmbiX harmonic, from the standard library's associated
// Legendre functions (which carry no Condon-Shortley phase).
std::vector<double> general_ambix(int order, double azimuth_deg, double elevation_deg) {
  constexpr double kDeg = std::numbers::pi / 180.0;
  const double az = azimuth_deg * kDeg;
  // sin(elevation) is the cosine of the angle from the pole, the argument the Legendre functions
  // take.
  const double sin_el = std::sin(elevation_deg * kDeg);
  std::vector<double> out;
  // Loops in ACN order, l outer and m from -l to l, the same layout as closed_form_ambix.
  for (int l = 0; l <= order; ++l) {
    for (int m = -l; m <= l; ++m) {
      const unsigned am = static_cast<unsigned>(std::abs(m));
      // SN3D norm sqrt((2 - delta_m0) (l-|m|)! / (l+|m|)!), with tgamma(n + 1) giving n!. For l =
      // 1, m = 1 that is sqrt(2 * 1/2) = 1.
      const double norm = std::sqrt((m == 0 ? 1.0 : 2.0) * std::tgamma(l - am + 1.0) / std::tgamma(l + am + 1.0));
      // Zero and positive m use cos(|m| az) and negative m use sin(|m| az), which puts the sine
      // term y in ACN 1 and the cosine term x in ACN 3.
      const double trig = m >= 0 ? std::cos(am * az) : std::sin(am * az);
      out.push_back(norm * std::assoc_legendre(static_cast<unsigned>(l), am, sin_el) * trig);
    }
  }
  return out;
}

// Encodes a two-sample signal through the codec at the AmbiX direction and
// converts it with the per-channel factors.
std::vector<std::vector<double>> encode_and_convert(int order, AmbisonicNormalization normalization, double azimuth_deg,
                                                    double elevation_deg, const std::vector<double>& signal) {
  // The codec returns a channels-by-samples matrix in the requested normalization, which the
  // factors must turn into AmbiX scaling.
  const codec::AmbisonicSignal layer = codec::encode_mono_source(
      std::span<const double>(signal), codec_position(azimuth_deg, elevation_deg), order, normalization);
  const std::vector<double> factors = ambix_channel_factors(order, normalization);
  // Output is indexed [sample][channel], the transpose of the codec's layout, and each channel is
  // multiplied by its factor.
  std::vector<std::vector<double>> out(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i)
    for (Eigen::Index k = 0; k < layer.rows(); ++k)
      out[i].push_back(layer(k, static_cast<Eigen::Index>(i)) * factors[static_cast<std::size_t>(k)]);
  return out;
}

class AmbixConversionProperty : public ::testing::TestWithParam<AmbisonicNormalization> {};

TEST_P(AmbixConversionProperty, MatchesClosedFormAmbixInManyDirectionsAtOrdersOneToThree) {
  // Two samples of different sign and size check that the converted output scales linearly with
  // the signal, not only for a unit impulse.
  const std::vector<double> signal{1.0, -0.375};
  // Elevations stay away from the poles, where the codec clips the Legendre argument.
  for (double elevation : {-80.0, -55.0, -20.0, 0.0, 10.0, 35.0, 62.0, 85.0}) {
    // Steps of 17.5 degrees from -175 to 175 give 21 azimuths for each of the 8 elevations.
    for (double azimuth = -175.0; azimuth <= 180.0; azimuth += 17.5) {
      // The order-3 reference is computed once per direction. Because of ACN ordering, its first
      // (order+1)^2 entries serve every order tested below.
      const std::vector<double> expected_unit = closed_form_ambix(3, ambix_direction(azimuth, elevation));
      for (int order = 1; order <= 3; ++order) {
        const auto converted = encode_and_convert(order, GetParam(), azimuth, elevation, signal);
        for (std::size_t i = 0; i < signal.size(); ++i) {
          // Each sample must carry exactly (order+1)^2 channels: 4, 9 or 16.
          ASSERT_EQ(converted[i].size(), static_cast<std::size_t>((order + 1) * (order + 1)));
          for (std::size_t k = 0; k < converted[i].size(); ++k)
            ASSERT_NEAR(converted[i][k], expected_unit[k] * signal[i], 1e-6)
                << "order " << order << " channel " << k << " azimuth " << azimuth << " elevation " << elevation;
        }
      }
    }
  }
}

TEST_P(AmbixConversionProperty, MatchesTheGeneralFormulaAtOrderSeven) {
  const std::vector<double> signal{0.5};
  // Pairs of AmbiX azimuth and elevation in degrees, spread over all four azimuth quadrants and
  // both hemispheres.
  const double directions[][2] = {{0.0, 0.0}, {30.0, 20.0}, {-100.0, -45.0}, {145.0, 70.0}, {-170.0, -10.0}};
  for (const auto& dir : directions) {
    const std::vector<double> expected = general_ambix(7, dir[0], dir[1]);
    const auto converted = encode_and_convert(7, GetParam(), dir[0], dir[1], signal);
    // Order 7 has (7+1)^2 = 64 channels, which is beyond the closed-form list, so the
    // Legendre-based reference is used.
    ASSERT_EQ(converted[0].size(), 64u);
    for (std::size_t k = 0; k < expected.size(); ++k)
      EXPECT_NEAR(converted[0][k], expected[k] * 0.5, 1e-6) << "channel " << k << " azimuth " << dir[0];
  }
}

// Runs both property tests once per encoding normalization and names each run with
// normalization_name, so each scheme's factors are checked on their own.
INSTANTIATE_TEST_SUITE_P(Normalizations, AmbixConversionProperty,
                         ::testing::Values(AmbisonicNormalization::SN3D, AmbisonicNormalization::N3D,
                                           AmbisonicNormalization::FUMA),
                         [](const auto& info) { return codec::normalization_name(info.param); });

// Expected factors are sqrt(4 pi) for channel 0, and sqrt(2 pi / 3) or sqrt(4 pi / 3) for the
// first-order channels. Only channel 3 carries a negative factor, so the codec's SN3D channel 3
// has the opposite sign to AmbiX X.
TEST(AmbixConversion, FirstOrderFactorsOfTheCodecSn3d) {
  const std::vector<double> factors = ambix_channel_factors(1, AmbisonicNormalization::SN3D);
  ASSERT_EQ(factors.size(), 4u);
  EXPECT_NEAR(factors[0], std::sqrt(4 * std::numbers::pi), 1e-12);
  EXPECT_NEAR(factors[1], std::sqrt(2 * std::numbers::pi / 3), 1e-12);
  EXPECT_NEAR(factors[2], std::sqrt(4 * std::numbers::pi / 3), 1e-12);
  EXPECT_NEAR(factors[3], -std::sqrt(2 * std::numbers::pi / 3), 1e-12);
}

TEST(AmbixConversion, SourceOnTheCodecsLeftIsPositiveAmbixY) {
  // Codec position (-1, 0, 0): azimuth -pi/2, to the listener's left.
  const auto converted = encode_and_convert(1, AmbisonicNormalization::SN3D, 90.0, 0.0, {1.0});
  // AmbiX left is (0, 1, 0): W = 1, Y = sin 90 = 1, and Z and X are zero. The gain is unity
  // because the signal is 1.
  EXPECT_NEAR(converted[0][0], 1.0, 1e-12);
  EXPECT_NEAR(converted[0][1], 1.0, 1e-12);
  EXPECT_NEAR(converted[0][2], 0.0, 1e-12);
  EXPECT_NEAR(converted[0][3], 0.0, 1e-12);
}

// A negative order must throw std::invalid_argument.
TEST(AmbixConversion, RejectsNegativeOrder) {
  EXPECT_THROW(ambix_channel_factors(-1, AmbisonicNormalization::SN3D), std::invalid_argument);
}

}  // namespace
}  // namespace qiro::codec
