#pragma once
// The codec's shared vocabulary: type aliases, enumerations (their numeric
// values are stable: AmbisonicNormalization's value is stored in .qiro
// headers), the plain records describing sources, materials, rooms and the
// binaural renderer, and two geometric helpers.
//
// Conventions used across the codec:
//  - Cartesian axes: +x right, +y up, +z ahead (front), metres.
//  - Spherical positions are (azimuth, elevation, distance): azimuth 0 along
//    +z growing toward +x, elevation above the horizontal x-z plane, radians.
//  - Ambisonic signals are channels x samples in ACN order (channel index
//    l*l + l + m), stored row-major so every channel is contiguous.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <Eigen/Core>

#include "core/base/ordered_map.h"
#include "core/base/value.h"

namespace qiro::codec {

using Vector3 = std::array<double, 3>;
using SphericalCoord = std::array<double, 3>;  // (azimuth, elevation, distance)
using CartesianCoord = std::array<double, 3>;  // (x, y, z)

// Channels x samples, ACN order, one contiguous row per channel.
using AmbisonicSignal = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// Single-precision form, as stored in and read from .qiro files.
using AmbisonicSignalF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MonoSignal = Eigen::VectorXd;
// Channels x samples (two rows for left and right).
using StereoSignal = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// An HRTF database record; defined by the binaural renderer (binauralizer.h).
struct HRTFData;

enum class AmbisonicNormalization : int { SN3D = 1, N3D = 2, FUMA = 3 };
enum class AmbisonicOrdering : int { ACN = 1, FUMA = 2, CUSTOM = 3 };
enum class HRTFInterpolationMethod : int { NEAREST = 1, BILINEAR = 2, SPHERICAL = 3, MAGNITUDE = 4, MODAL = 5 };
enum class DirectivityPattern : int { OMNIDIRECTIONAL = 1, CARDIOID = 2, FIGURE_8 = 3, HYPERCARDIOID = 4, CUSTOM = 5 };

// "SN3D", "N3D", "FUMA"; the number itself for a value outside the enumeration.
std::string normalization_name(AmbisonicNormalization normalization);
// The member with that stored value, or nothing for a value outside 1..3.
std::optional<AmbisonicNormalization> normalization_from_value(std::int64_t value);

// Properties of one mono source. Out-of-range values are pulled to the
// nearest bound on construction; construction never fails.
struct SourceAttributesOptions {
  double directivity = 0.0;
  DirectivityPattern directivity_pattern = DirectivityPattern::CARDIOID;
  Vector3 directivity_axis{0.0, 0.0, 1.0};
  double width = 0.0;
  bool doppler = true;
  bool air_absorption = true;
  bool early_reflections = true;
  double occlusion = 0.0;
  double obstruction = 0.0;
  std::int64_t priority = 0;
};

struct SourceAttributes {
  explicit SourceAttributes(SphericalCoord position, const SourceAttributesOptions& options = {});

  SphericalCoord position;
  double directivity;  // [0, 1]
  DirectivityPattern directivity_pattern;
  Vector3 directivity_axis;  // unit length; a zero axis becomes (0, 0, 1)
  double width;              // radians, [0, pi]
  bool doppler;
  bool air_absorption;
  bool early_reflections;
  double occlusion;    // [0, 1]
  double obstruction;  // [0, 1]
  std::int64_t priority;
};

struct FrequencyBand {
  double center = 0.0;       // Hz
  double coefficient = 0.0;  // 0 to 1
};

// Frequency-dependent coefficients keyed by whole Hz; read with linear
// interpolation between keys and held flat beyond the outermost keys.
using CoefficientTable = std::map<std::int64_t, double>;

struct AcousticMaterial {
  std::string name;
  CoefficientTable absorption;
  CoefficientTable scattering;
  CoefficientTable transmission;

  double get_absorption(double frequency) const;
  double get_scattering(double frequency) const;
  double get_transmission(double frequency) const;
};

// The coefficient of `table` at `frequency`: an exact hit on the truncated
// frequency, else 0.0 for an empty table, the outermost value beyond the
// keys, or linear interpolation between the neighbouring keys.
double interpolate_coefficient(const CoefficientTable& table, double frequency);

struct RoomAttributesOptions {
  OrderedMap<std::string, AcousticMaterial> materials;
  OrderedMap<std::string, double> reflection_coefficients;
  OrderedMap<std::string, double> scattering_coefficients;
  OrderedMap<std::string, CoefficientTable> absorption_coefficients;
  double humidity = 50.0;     // percent
  double temperature = 20.0;  // degrees Celsius
  double air_density = 1.2;   // kg/m^3
};

// A shoebox room. Construction throws std::invalid_argument "Room dimensions
// must be positive"; given coefficients are clamped to [0, 1] and each of the
// six standard surfaces without one gets reflection 0.7 and scattering 0.2.
struct RoomAttributes {
  explicit RoomAttributes(Vector3 dimensions, RoomAttributesOptions options = {});

  Vector3 dimensions;  // (width, height, length) in metres
  OrderedMap<std::string, AcousticMaterial> materials;
  OrderedMap<std::string, double> reflection_coefficients;
  OrderedMap<std::string, double> scattering_coefficients;
  OrderedMap<std::string, CoefficientTable> absorption_coefficients;
  double humidity;
  double temperature;
  double air_density;

  static constexpr std::array<std::string_view, 6> STANDARD_SURFACES{"back",  "left",  "floor",
                                                                     "front", "right", "ceiling"};
};

// A path text or a database record (a null record is accepted as given).
using HRTFDatabaseRef = std::variant<std::string, std::shared_ptr<HRTFData>>;

struct BinauralRendererConfigOptions {
  HRTFInterpolationMethod interpolation_method = HRTFInterpolationMethod::SPHERICAL;
  bool nearfield_compensation = true;
  double crossfade_time = 0.1;  // seconds
  bool hrtf_preloading = true;
  ValueMap personalization;
};

// Throws std::invalid_argument "Crossfade time must be non-negative" and
// "HRTF database path cannot be empty".
struct BinauralRendererConfig {
  explicit BinauralRendererConfig(HRTFDatabaseRef hrtf_database, BinauralRendererConfigOptions options = {});

  HRTFDatabaseRef hrtf_database;
  HRTFInterpolationMethod interpolation_method;
  bool nearfield_compensation;
  double crossfade_time;
  bool hrtf_preloading;
  ValueMap personalization;
};

// Azimuth reduced into [0, 2pi), elevation clamped to [-pi/2, pi/2]; throws
// std::invalid_argument "Distance must be non-negative".
SphericalCoord validate_spherical_coordinates(const SphericalCoord& coords);

// Angle between a and b in [0, pi]; 0.0 when either is shorter than 1e-10.
double angle_between_vectors(const Vector3& a, const Vector3& b);

}  // namespace qiro::codec
