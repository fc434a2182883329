/*
 * Tests the codec helper types and functions. SourceAttributes and RoomAttributes normalise, clamp
 * and fill in what they are given, and BinauralRendererConfig rejects bad input. AcousticMaterial
 * interpolates between its table points, and the geometry helpers wrap and clamp angles. The tests
 * also cover how the error types nest and the numeric values of the enumerations. Each test builds
 * its values directly and checks the exact results, so the clamping bounds and default
 * coefficients asserted here are the contract.
 */
#include "core/qiro/codec/utils.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/qiro/codec/exceptions.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;

// A zero directivity axis cannot be normalised, so it falls back to +z. Every other axis is scaled
// to unit length, and each scalar option is clamped into its range.
TEST(SourceAttributes, NormalisesAxisAndClampsRanges) {
  const SourceAttributes zero_axis({0, 0, 1}, {.directivity_axis = {0, 0, 0}});
  EXPECT_EQ(zero_axis.directivity_axis, (Vector3{0.0, 0.0, 1.0}));

  // Worked numbers: the axis {0, 3, 4} has length 5 and becomes {0, 0.6, 0.8}. A width of 4
  // exceeds pi and is clamped to pi. Occlusion -1 rises to 0, obstruction 1.5 and directivity 2
  // fall to 1.
  const SourceAttributes scaled(
      {0, 0, 1},
      {.directivity = 2.0, .directivity_axis = {0, 3, 4}, .width = 4.0, .occlusion = -1, .obstruction = 1.5});
  EXPECT_DOUBLE_EQ(scaled.directivity_axis[1], 0.6);
  EXPECT_DOUBLE_EQ(scaled.directivity_axis[2], 0.8);
  EXPECT_EQ(scaled.width, kPi);
  EXPECT_EQ(scaled.occlusion, 0.0);
  EXPECT_EQ(scaled.obstruction, 1.0);
  EXPECT_EQ(scaled.directivity, 1.0);
  // No pattern was given, so the pattern comes out as CARDIOID.
  EXPECT_EQ(scaled.directivity_pattern, DirectivityPattern::CARDIOID);
}

TEST(RoomAttributes, RejectsNonPositiveDimensions) {
  // FAIL is reached only if the constructor accepts a zero dimension.
  try {
    [[maybe_unused]] const RoomAttributes rejected({10, 0, 10});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Room dimensions must be positive");
  }
}

// Only the floor is given, so the other five standard surfaces are filled with defaults and there
// are six entries. The ceiling's default is 0.7.
TEST(RoomAttributes, CompletesStandardSurfacesAndClamps) {
  RoomAttributesOptions options;
  options.reflection_coefficients.set("floor", 1.5);
  options.scattering_coefficients.set("stage", -0.5);
  const RoomAttributes room({10, 5, 10}, options);
  EXPECT_EQ(room.reflection_coefficients.size(), 6u);
  EXPECT_EQ(room.reflection_coefficients.at("floor"), 1.0);
  EXPECT_EQ(room.reflection_coefficients.at("ceiling"), 0.7);
  // "stage" is not a standard surface, so it is kept alongside the six standard ones, giving seven
  // entries. Its -0.5 is clamped to 0.
  EXPECT_EQ(room.scattering_coefficients.size(), 7u);
  EXPECT_EQ(room.scattering_coefficients.at("stage"), 0.0);
  EXPECT_EQ(room.scattering_coefficients.at("back"), 0.2);
}

TEST(BinauralRendererConfig, ValidatesDatabaseAndCrossfade) {
  // An empty database path is rejected, while a null HRTF data pointer is accepted at
  // construction.
  EXPECT_THROW(BinauralRendererConfig{std::string()}, std::invalid_argument);
  EXPECT_NO_THROW(BinauralRendererConfig{std::shared_ptr<HRTFData>()});
  try {
    BinauralRendererConfigOptions options;
    options.crossfade_time = -0.1;
    [[maybe_unused]] const BinauralRendererConfig rejected("db.sofa", options);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Crossfade time must be non-negative");
  }
}

// The absorption table has two points, 500 Hz -> 0.2 and 1000 Hz -> 0.4. Frequencies outside the
// table take the nearest end value. Inside it the value is linear: 750 Hz lies halfway, so 0.2 +
// 0.5 * 0.2 = 0.3.
TEST(AcousticMaterial, InterpolatesCoefficients) {
  AcousticMaterial material{"wall", {{500, 0.2}, {1000, 0.4}}, {}, {}};
  struct Case {
    double frequency;
    double expected;
  };
  for (const Case& c : {Case{100, 0.2}, Case{750, 0.3}, Case{1000.9, 0.4}, Case{8000, 0.4}, Case{500, 0.2}}) {
    EXPECT_NEAR(material.get_absorption(c.frequency), c.expected, 1e-12) << c.frequency;
  }
  // No scattering points were given, so any frequency gives 0.
  EXPECT_EQ(material.get_scattering(1000), 0.0);
}

TEST(Geometry, ValidateSphericalCoordinates) {
  // The azimuth -pi/2 is wrapped into [0, 2 pi) as 3 pi/2. The elevation 2.0 exceeds pi/2 and is
  // clamped to it, and the distance passes through unchanged.
  const SphericalCoord v = validate_spherical_coordinates({-kPi / 2, 2.0, 1.0});
  EXPECT_DOUBLE_EQ(v[0], 3 * kPi / 2);
  EXPECT_DOUBLE_EQ(v[1], kPi / 2);
  EXPECT_EQ(v[2], 1.0);
  // A tiny negative azimuth must not come out as 2 pi.
  EXPECT_LT(validate_spherical_coordinates({-1e-20, 0, 1})[0], 2 * kPi);
  try {
    validate_spherical_coordinates({0, 0, -0.1});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Distance must be non-negative");
  }
}

TEST(Geometry, AngleBetweenVectors) {
  // The angle does not depend on vector length: {0, 0, 2} is still a right angle to the x axis.
  EXPECT_DOUBLE_EQ(angle_between_vectors({1, 0, 0}, {0, 0, 2}), kPi / 2);
  EXPECT_DOUBLE_EQ(angle_between_vectors({1, 0, 0}, {-1, 0, 0}), kPi);
  // A zero-length vector gives 0 rather than a NaN from dividing by its norm.
  EXPECT_EQ(angle_between_vectors({0, 0, 0}, {1, 0, 0}), 0.0);
}

// The nested DomainError escapes the MathError handler but reaches the QIROError handler. So it
// derives from QIROError without deriving from MathError, and handlers must catch the base.
TEST(Errors, NestedMathErrorsEscapeMathErrorHandlers) {
  bool caught_by_math = false;
  bool caught_by_base = false;
  try {
    try {
      throw MathError::DomainError("x");
    } catch (const MathError&) {
      caught_by_math = true;
    }
  } catch (const QIROError&) {
    caught_by_base = true;
  }
  EXPECT_FALSE(caught_by_math);
  EXPECT_TRUE(caught_by_base);
}

TEST(Enumerations, NumericValuesAndNames) {
  EXPECT_EQ(static_cast<int>(AmbisonicNormalization::FUMA), 3);
  EXPECT_EQ(static_cast<int>(HRTFInterpolationMethod::MODAL), 5);
  EXPECT_EQ(normalization_name(AmbisonicNormalization::N3D), "N3D");
  // Integer values map back to enumerators: 2 is N3D, and 4 has no enumerator, so the result is
  // empty.
  EXPECT_EQ(normalization_from_value(2), AmbisonicNormalization::N3D);
  EXPECT_FALSE(normalization_from_value(4).has_value());
}

}  // namespace
}  // namespace qiro::codec
