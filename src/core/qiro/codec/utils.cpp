/*
 * Implements the shared records and helpers declared in utils.h. The constructors clamp or
 * validate their inputs as they are built, so the stored fields keep the ranges that the header
 * states. Coefficient tables are read by exact key, flat extension or linear interpolation, and
 * spherical coordinates are brought into their standard ranges. The geometric helpers share
 * length_of.
 */
#include "core/qiro/codec/utils.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace qiro::codec {

namespace {

double clamp_unit(double value) { return std::clamp(value, 0.0, 1.0); }

double length_of(const Vector3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Zero length falls back to +z, which is straight ahead in the codec's axes.
Vector3 unit_axis_or_front(const Vector3& axis) {
  const double norm = length_of(axis);
  if (norm == 0.0) return {0.0, 0.0, 1.0};
  return {axis[0] / norm, axis[1] / norm, axis[2] / norm};
}

}  // namespace

std::string normalization_name(AmbisonicNormalization normalization) {
  switch (normalization) {
    case AmbisonicNormalization::SN3D:
      return "SN3D";
    case AmbisonicNormalization::N3D:
      return "N3D";
    case AmbisonicNormalization::FUMA:
      return "FUMA";
  }
  // Reached only for a value cast from outside the enumeration: 7 gives "7".
  return std::to_string(static_cast<int>(normalization));
}

std::optional<AmbisonicNormalization> normalization_from_value(std::int64_t value) {
  // The bounds match the enumerators' values 1 to 3, so 0 or 4 give nothing.
  if (value < 1 || value > 3) return std::nullopt;
  return static_cast<AmbisonicNormalization>(value);
}

SourceAttributes::SourceAttributes(SphericalCoord position_, const SourceAttributesOptions& options)
    : position(position_),
      directivity(clamp_unit(options.directivity)),
      directivity_pattern(options.directivity_pattern),
      directivity_axis(unit_axis_or_front(options.directivity_axis)),
      width(std::clamp(options.width, 0.0, std::numbers::pi)),
      doppler(options.doppler),
      air_absorption(options.air_absorption),
      early_reflections(options.early_reflections),
      occlusion(clamp_unit(options.occlusion)),
      obstruction(clamp_unit(options.obstruction)),
      priority(options.priority) {}

// With keys {125: 0.1, 250: 0.3}, 187.5 Hz misses (187 is not a key), t = 62.5 / 125 = 0.5 and the
// result is 0.2. 100 Hz gives 0.1, 300 Hz gives 0.3.
double interpolate_coefficient(const CoefficientTable& table, double frequency) {
  // Frequencies beyond the 64-bit range cannot hit a key exactly.
  if (std::isfinite(frequency) && std::fabs(frequency) < 9.2e18) {
    // Truncation toward zero means 250.7 Hz hits key 250 exactly and returns 0.3 without
    // interpolating.
    const auto hit = table.find(static_cast<std::int64_t>(std::trunc(frequency)));
    if (hit != table.end()) return hit->second;
  }
  if (table.empty()) return 0.0;
  const auto& [smallest_key, smallest_value] = *table.begin();
  const auto& [largest_key, largest_value] = *table.rbegin();
  if (frequency <= static_cast<double>(smallest_key)) return smallest_value;
  if (frequency >= static_cast<double>(largest_key)) return largest_value;
  // Strictly between two keys: upper_bound gives the smallest key above.
  auto hi = std::upper_bound(table.begin(), table.end(), frequency,
                             [](double f, const auto& entry) { return f < static_cast<double>(entry.first); });
  // Both neighbours exist: the frequency is above the smallest key, so hi is not begin, and below
  // the largest, so hi is not end.
  auto lo = std::prev(hi);
  const double lo_f = static_cast<double>(lo->first);
  const double hi_f = static_cast<double>(hi->first);
  // t lies strictly between 0 and 1 because the frequency lies strictly between lo_f and hi_f.
  const double t = (frequency - lo_f) / (hi_f - lo_f);
  return lo->second * (1 - t) + hi->second * t;
}

double AcousticMaterial::get_absorption(double frequency) const {
  return interpolate_coefficient(absorption, frequency);
}
double AcousticMaterial::get_scattering(double frequency) const {
  return interpolate_coefficient(scattering, frequency);
}
double AcousticMaterial::get_transmission(double frequency) const {
  return interpolate_coefficient(transmission, frequency);
}

RoomAttributes::RoomAttributes(Vector3 dimensions_, RoomAttributesOptions options)
    : dimensions(dimensions_),
      materials(std::move(options.materials)),
      reflection_coefficients(std::move(options.reflection_coefficients)),
      scattering_coefficients(std::move(options.scattering_coefficients)),
      absorption_coefficients(std::move(options.absorption_coefficients)),
      humidity(options.humidity),
      temperature(options.temperature),
      air_density(options.air_density) {
  // The test !(d > 0) also rejects NaN dimensions, which d <= 0 would let through.
  if (std::any_of(dimensions.begin(), dimensions.end(), [](double d) { return !(d > 0.0); })) {
    throw std::invalid_argument("Room dimensions must be positive");
  }
  // Only reflection and scattering are clamped; absorption tables are kept as given.
  for (auto& entry : reflection_coefficients) entry.second = clamp_unit(entry.second);
  for (auto& entry : scattering_coefficients) entry.second = clamp_unit(entry.second);
  for (std::string_view surface : STANDARD_SURFACES) {
    const std::string name(surface);
    // Defaults are added after the clamp, at values already in [0, 1], and only for standard
    // surfaces missing from the map; other surface names stay.
    if (!reflection_coefficients.contains(name)) reflection_coefficients.set(name, 0.7);
    if (!scattering_coefficients.contains(name)) scattering_coefficients.set(name, 0.2);
  }
}

BinauralRendererConfig::BinauralRendererConfig(HRTFDatabaseRef hrtf_database_, BinauralRendererConfigOptions options)
    : hrtf_database(std::move(hrtf_database_)),
      interpolation_method(options.interpolation_method),
      nearfield_compensation(options.nearfield_compensation),
      crossfade_time(options.crossfade_time),
      hrtf_preloading(options.hrtf_preloading),
      personalization(std::move(options.personalization)) {
  if (crossfade_time < 0) throw std::invalid_argument("Crossfade time must be non-negative");
  // Only an empty path is rejected; a database record is not checked here.
  if (const auto* path = std::get_if<std::string>(&hrtf_database); path && path->empty()) {
    throw std::invalid_argument("HRTF database path cannot be empty");
  }
}

SphericalCoord validate_spherical_coordinates(const SphericalCoord& coords) {
  constexpr double two_pi = 2 * std::numbers::pi;
  // -pi/2 gives -pi/2 from fmod, then 3pi/2 after adding 2pi; 7 rad gives about 0.717.
  double azimuth = std::fmod(coords[0], two_pi);
  if (azimuth < 0) azimuth += two_pi;
  // fmod of a tiny negative value plus 2pi can round up to 2pi itself.
  if (azimuth >= two_pi) azimuth = 0.0;
  const double elevation = std::clamp(coords[1], -std::numbers::pi / 2, std::numbers::pi / 2);
  // The distance is checked after the angles are worked out, so a negative distance throws
  // whatever the angles are.
  if (coords[2] < 0) throw std::invalid_argument("Distance must be non-negative");
  return {azimuth, elevation, coords[2]};
}

double angle_between_vectors(const Vector3& a, const Vector3& b) {
  const double norm_a = length_of(a);
  const double norm_b = length_of(b);
  if (norm_a < 1e-10 || norm_b < 1e-10) return 0.0;
  const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  // Rounding can push the cosine slightly past +-1, where acos would give NaN; (1,0,0) and (0,0,2)
  // give pi/2.
  return std::acos(std::clamp(dot / (norm_a * norm_b), -1.0, 1.0));
}

}  // namespace qiro::codec
