/*
 * Turns source positions and signals into ambisonic layers. Coordinate conversion maps between an
 * (x, y, z) frame whose azimuth zero lies on +z and the codec's (azimuth, elevation, distance).
 * Each encoder turns elevation into a polar angle, evaluates the spherical harmonics once, and
 * scales the signal by each one. Single sources go through MonoSourceEncoder. Stereo is split into
 * mid and side and encoded as three monos. The batch forms evaluate every direction in one
 * harmonic matrix, and the mixed and dictionary forms are built from the batch and stereo
 * encoders.
 */
#include "core/qiro/codec/encoders.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/qiro/codec/math_utils.h"

namespace qiro::codec {

namespace {

Logger& logger() { return get_logger("core.qiro.codec.encoders"); }

// Converts elevation to the polar angle the harmonic functions take: elevation 0 (horizon) gives
// pi/2, and elevation pi/2 (straight up) gives 0.
constexpr double kHalfPi = std::numbers::pi / 2;
// Width in radians for stereo pairs that have no width of their own; each side part sits 0.175 rad
// off the centre direction.
constexpr double kDefaultStereoWidth = 0.35;

// Adds `layer` into `mix` from sample 0.
void add_from_start(AmbisonicSignal& mix, const AmbisonicSignal& layer) { mix.leftCols(layer.cols()) += layer; }

}  // namespace

SphericalCoord convert_to_spherical(const CartesianCoord& cartesian) {
  const auto [x, y, z] = cartesian;
  const double distance = std::sqrt(x * x + y * y + z * z);
  // Guards the division in asin(y / distance): the origin has no direction, so it maps to all
  // zeros rather than NaN.
  if (distance < 1e-10) return {0.0, 0.0, 0.0};
  // Example: (1, 0, 0) gives azimuth atan2(1, 0) = pi/2, elevation 0, distance 1; (0, 2, 0) gives
  // azimuth 0, elevation pi/2, distance 2, so positive elevation points along +y.
  return {std::atan2(x, z), std::asin(y / distance), distance};
}

CartesianCoord convert_to_cartesian(const SphericalCoord& spherical) {
  const auto [azimuth, elevation, distance] = spherical;
  // Inverse of convert_to_spherical above the 1e-10 cutoff: (pi/2, 0, 1) gives x = 1, y = 0 and z
  // = cos(pi/2), which is about 6e-17 rather than exactly 0.
  return {distance * std::sin(azimuth) * std::cos(elevation), distance * std::sin(elevation),
          distance * std::cos(azimuth) * std::cos(elevation)};
}

MonoSourceEncoder::MonoSourceEncoder(const SphericalCoord& position, int order, AmbisonicNormalization normalization,
                                     bool apply_distance_gain) {
  const auto [azimuth, elevation, distance] = position;
  if (apply_distance_gain) {
    // The gain is computed once and stored. Every encode path multiplies it in before the
    // harmonic, so the result does not depend on how the signal is split into pieces.
    distance_gain_ = enhanced_distance_attenuation(distance, std::nullopt, 1.0);
    logger().debug("Applied distance gain: {:.3f}x for distance {:.2f}m", *distance_gain_, distance);
  }
  harmonics_ = compute_all_spherical_harmonics(order, azimuth, kHalfPi - elevation, normalization);
}

AmbisonicSignal encode_mono_source(std::span<const double> audio, const SphericalCoord& position, int order,
                                   AmbisonicNormalization normalization, bool apply_distance_gain) {
  return MonoSourceEncoder(position, order, normalization, apply_distance_gain).encode(audio);
}

AmbisonicSignal encode_mono_source(std::span<const float> audio, const SphericalCoord& position, int order,
                                   AmbisonicNormalization normalization, bool apply_distance_gain) {
  return MonoSourceEncoder(position, order, normalization, apply_distance_gain).encode(audio);
}

AmbisonicSignal encode_stereo_source(std::span<const double> left_audio, std::span<const double> right_audio,
                                     const SphericalCoord& position, double width, int order,
                                     AmbisonicNormalization normalization) {
  if (left_audio.size() != right_audio.size()) {
    throw std::invalid_argument("Left and right audio must have the same length");
  }
  const auto n = static_cast<Eigen::Index>(left_audio.size());
  const Eigen::Map<const Eigen::ArrayXd> left(left_audio.data(), n);
  const Eigen::Map<const Eigen::ArrayXd> right(right_audio.data(), n);
  // Mid/side split: L = 1, R = 0 gives mid 0.5 and side 0.5. L = R gives side 0, so an in-phase
  // pair collapses to the mid source alone.
  const Eigen::ArrayXd mid = (left + right) * 0.5;
  const Eigen::ArrayXd side = (left - right) * 0.5;
  // The negated side needs its own contiguous array because encode_mono_source reads a span; all
  // three arrays live until the three calls below have finished.
  const Eigen::ArrayXd negated_side = -side;
  const auto [azimuth, elevation, distance] = position;
  const std::span<const double> mid_span(mid.data(), static_cast<std::size_t>(n));
  const std::span<const double> side_span(side.data(), static_cast<std::size_t>(n));
  const std::span<const double> negated_span(negated_side.data(), static_cast<std::size_t>(n));
  // Distance gain is off for all three parts. Channel k sums to mid*h_c + side*(h_plus - h_minus),
  // so side content appears only where the harmonics at the two offset directions differ.
  AmbisonicSignal out = encode_mono_source(mid_span, position, order, normalization, false);
  out += encode_mono_source(side_span, {azimuth + width / 2, elevation, distance}, order, normalization, false);
  out += encode_mono_source(negated_span, {azimuth - width / 2, elevation, distance}, order, normalization, false);
  return out;
}

std::vector<AmbisonicSignal> encode_mono_sources_batch(const std::vector<MonoSignal>& audios,
                                                       const std::vector<SphericalCoord>& positions, int order,
                                                       AmbisonicNormalization normalization) {
  if (audios.size() != positions.size()) {
    throw std::invalid_argument("Number of audio signals must match number of positions");
  }
  std::vector<double> thetas;
  std::vector<double> phis;
  thetas.reserve(positions.size());
  phis.reserve(positions.size());
  for (const auto& position : positions) {
    thetas.push_back(position[0]);
    phis.push_back(kHalfPi - position[1]);
  }
  // One row per source and one column per harmonic channel, as the indexing below reads it.
  const Eigen::MatrixXd harmonics = spherical_harmonic_matrix_batch(order, thetas, phis, normalization);
  std::vector<AmbisonicSignal> layers;
  layers.reserve(audios.size());
  for (std::size_t i = 0; i < audios.size(); ++i) {
    // The batch path always applies distance attenuation, unlike encode_mono_source's default of
    // no gain.
    const double gain = enhanced_distance_attenuation(positions[i][2], std::nullopt, 1.0);
    const auto row = static_cast<Eigen::Index>(i);
    AmbisonicSignal layer(harmonics.cols(), audios[i].size());
    for (Eigen::Index k = 0; k < harmonics.cols(); ++k) {
      const double h = harmonics(row, k);
      // The product is formed in the same order as MonoSourceEncoder's with distance gain: sample
      // times gain, then times harmonic.
      layer.row(k) = ((audios[i].array() * gain) * h).matrix().transpose();
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

AmbisonicSignal encode_mixed_sources_batch(const std::vector<MonoSignal>& mono_audios,
                                           const std::vector<SphericalCoord>& mono_positions,
                                           const std::vector<StereoPair>& stereo_audios,
                                           const std::optional<std::vector<SphericalCoord>>& stereo_positions,
                                           const std::optional<std::vector<double>>& stereo_widths, int order,
                                           AmbisonicNormalization normalization) {
  Eigen::Index length = 0;
  // Shorter layers are added from sample 0 and leave silence after their end.
  for (const auto& audio : mono_audios) length = std::max(length, audio.size());
  for (const auto& [left, right] : stereo_audios) length = std::max({length, left.size(), right.size()});
  // (order + 1)^2 channels; for example, order 3 gives 16. Every encoded layer must have this many
  // rows for add_from_start to fit.
  const auto side = static_cast<Eigen::Index>(order) + 1;
  const Eigen::Index n_channels = side * side;
  AmbisonicSignal mix = AmbisonicSignal::Zero(n_channels, length);

  for (const auto& layer : encode_mono_sources_batch(mono_audios, mono_positions, order, normalization)) {
    add_from_start(mix, layer);
  }
  for (std::size_t i = 0; i < stereo_audios.size(); ++i) {
    // Position and width lists may be absent or shorter than stereo_audios. Each pair falls back
    // on its own, so with two pairs and one width the second pair uses 0.35 rad.
    const SphericalCoord position =
        (stereo_positions && i < stereo_positions->size()) ? (*stereo_positions)[i] : SphericalCoord{0.0, 0.0, 1.0};
    const double width = (stereo_widths && i < stereo_widths->size()) ? (*stereo_widths)[i] : kDefaultStereoWidth;
    const auto& [left, right] = stereo_audios[i];
    add_from_start(mix, encode_stereo_source(left, right, position, width, order, normalization));
  }
  return mix;
}

OrderedMap<std::string, AmbisonicSignal> encode_sources_from_dict(
    const OrderedMap<std::string, SourceDescription>& source_dict, int order, AmbisonicNormalization normalization) {
  std::vector<std::string> mono_names;
  std::vector<MonoSignal> mono_audios;
  std::vector<SphericalCoord> mono_positions;
  // Monos are gathered first so they share one batch harmonic evaluation and get distance gain;
  // stereo pairs are encoded afterwards, one by one, without it.
  for (const auto& [name, source] : source_dict) {
    if (const auto* mono = std::get_if<MonoSignal>(&source.audio)) {
      mono_names.push_back(name);
      mono_audios.push_back(*mono);
      mono_positions.push_back(source.position);
    }
  }
  OrderedMap<std::string, AmbisonicSignal> result;
  auto mono_layers = encode_mono_sources_batch(mono_audios, mono_positions, order, normalization);
  for (std::size_t i = 0; i < mono_names.size(); ++i) result.set(mono_names[i], std::move(mono_layers[i]));
  // Stereo entries are set after every mono, so monos come first even when the input map
  // interleaves them.
  for (const auto& [name, source] : source_dict) {
    if (const auto* pair = std::get_if<StereoPair>(&source.audio)) {
      result.set(name, encode_stereo_source(pair->first, pair->second, source.position,
                                            source.width.value_or(kDefaultStereoWidth), order, normalization));
    }
  }
  return result;
}

}  // namespace qiro::codec
