#pragma once
// Source encoding: positions to the codec's angles, and mono or stereo
// signals to ambisonic layers. A layer has one channel per spherical harmonic
// (ACN order), each channel being the signal scaled by that harmonic's value
// in the source's direction. Harmonics are evaluated once per source (once
// per batch for the batch forms), never per sample. Results are double
// precision whatever the input's precision.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/base/ordered_map.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

// (x, y, z) -> (azimuth = atan2(x, z), elevation = asin(y / d), d);
// (0.0, 0.0, 0.0) for a distance below 1e-10.
SphericalCoord convert_to_spherical(const CartesianCoord& cartesian);
CartesianCoord convert_to_cartesian(const SphericalCoord& spherical);

// The per-source part of a mono encoding: the harmonic vector of the
// direction (theta = azimuth, phi = pi/2 - elevation) and the distance gain
// (applied to the signal first, when requested). Lets callers encode a signal
// piece by piece (for example straight into a file) with exactly the numbers
// encode_mono_source produces.
class MonoSourceEncoder {
 public:
  // Logs the applied distance gain at debug level.
  MonoSourceEncoder(const SphericalCoord& position, int order,
                    AmbisonicNormalization normalization = AmbisonicNormalization::SN3D,
                    bool apply_distance_gain = false);

  Eigen::Index channels() const { return harmonics_.size(); }
  const Eigen::VectorXd& harmonics() const { return harmonics_; }
  std::optional<double> distance_gain() const { return distance_gain_; }

  // Sample value of `channel` for one input sample.
  double encode_sample(Eigen::Index channel, double sample) const {
    const double scaled = distance_gain_ ? sample * *distance_gain_ : sample;
    return scaled * harmonics_[channel];
  }
  // out[i] = encoded value of `channel` for audio[i]. `audio` may be strided
  // (every `stride`-th element), as a column of interleaved audio is.
  template <class Sample>
  void encode_channel(Eigen::Index channel, const Sample* audio, std::size_t count, std::size_t stride,
                      double* out) const;
  template <class Sample>
  void encode_channel(Eigen::Index channel, const Sample* audio, std::size_t count, std::size_t stride,
                      float* out) const;
  // The same for the signal multiplied by `gain` first (a layer's own level):
  // the numbers encode_channel gives for audio[i] * gain. A gain of 1 gives
  // exactly encode_channel's.
  template <class Sample>
  void encode_channel(Eigen::Index channel, const Sample* audio, std::size_t count, std::size_t stride, double gain,
                      float* out) const;

  // The whole layer, channels x samples.
  template <class Sample>
  AmbisonicSignal encode(std::span<const Sample> audio) const;

 private:
  template <class Sample, class Out>
  void encode_channel_impl(Eigen::Index channel, const Sample* audio, std::size_t count, std::size_t stride,
                           Out* out) const;

  Eigen::VectorXd harmonics_;
  std::optional<double> distance_gain_;
};

// The signal at `position` (azimuth, elevation, distance). With
// apply_distance_gain the signal is first scaled by
// enhanced_distance_attenuation(distance); otherwise distance has no effect.
AmbisonicSignal encode_mono_source(std::span<const double> audio, const SphericalCoord& position, int order,
                                   AmbisonicNormalization normalization = AmbisonicNormalization::SN3D,
                                   bool apply_distance_gain = false);
AmbisonicSignal encode_mono_source(std::span<const float> audio, const SphericalCoord& position, int order,
                                   AmbisonicNormalization normalization = AmbisonicNormalization::SN3D,
                                   bool apply_distance_gain = false);
inline AmbisonicSignal encode_mono_source(const MonoSignal& audio, const SphericalCoord& position, int order,
                                          AmbisonicNormalization normalization = AmbisonicNormalization::SN3D,
                                          bool apply_distance_gain = false) {
  return encode_mono_source(std::span<const double>(audio.data(), static_cast<std::size_t>(audio.size())), position,
                            order, normalization, apply_distance_gain);
}

// Mid at the centre, side at azimuth + width/2 and negated side at
// azimuth - width/2, without distance gain. Throws std::invalid_argument
// "Left and right audio must have the same length".
AmbisonicSignal encode_stereo_source(std::span<const double> left_audio, std::span<const double> right_audio,
                                     const SphericalCoord& position, double width, int order,
                                     AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);
inline AmbisonicSignal encode_stereo_source(const MonoSignal& left_audio, const MonoSignal& right_audio,
                                            const SphericalCoord& position, double width, int order,
                                            AmbisonicNormalization normalization = AmbisonicNormalization::SN3D) {
  return encode_stereo_source(std::span<const double>(left_audio.data(), static_cast<std::size_t>(left_audio.size())),
                              std::span<const double>(right_audio.data(), static_cast<std::size_t>(right_audio.size())),
                              position, width, order, normalization);
}

// One layer per source, always with distance gain. Throws
// std::invalid_argument "Number of audio signals must match number of positions".
std::vector<AmbisonicSignal> encode_mono_sources_batch(
    const std::vector<MonoSignal>& audios, const std::vector<SphericalCoord>& positions, int order,
    AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

using StereoPair = std::pair<MonoSignal, MonoSignal>;

// Every source summed from sample 0 into one array as long as the longest
// signal. Monos go through the batch encoder (with distance gain); stereo
// pairs without a position are at (0, 0, 1), without a width 0.35 rad.
AmbisonicSignal encode_mixed_sources_batch(const std::vector<MonoSignal>& mono_audios,
                                           const std::vector<SphericalCoord>& mono_positions,
                                           const std::vector<StereoPair>& stereo_audios = {},
                                           const std::optional<std::vector<SphericalCoord>>& stereo_positions = {},
                                           const std::optional<std::vector<double>>& stereo_widths = {}, int order = 3,
                                           AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

// One entry of encode_sources_from_dict: a mono signal or a (left, right) pair.
struct SourceDescription {
  std::variant<MonoSignal, StereoPair> audio;
  SphericalCoord position{0.0, 0.0, 0.0};
  std::optional<double> width;  // stereo only; 0.35 rad when absent
};

// Monos (batch, with distance gain) first in map order, then stereo entries.
OrderedMap<std::string, AmbisonicSignal> encode_sources_from_dict(
    const OrderedMap<std::string, SourceDescription>& source_dict, int order = 3,
    AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

// ---------------------------------------------------------------------------

namespace detail {
// out[i] = (audio[i * stride] as double, times each factor in turn). Eigen's
// array expressions vectorise the contiguous case; they evaluate element by
// element in the written order, so the numbers equal the scalar formula.
template <class Sample, class Out, class... Factors>
void scale_into(const Sample* audio, std::size_t count, std::size_t stride, Out* out, Factors... factors) {
  using Input = Eigen::Array<Sample, Eigen::Dynamic, 1>;
  Eigen::Map<Eigen::Array<Out, Eigen::Dynamic, 1>> result(out, static_cast<Eigen::Index>(count));
  const auto scaled = [&](const auto& input) {
    return (input.template cast<double>() * ... * factors).template cast<Out>();
  };
  if (stride == 1) {
    result = scaled(Eigen::Map<const Input>(audio, static_cast<Eigen::Index>(count)));
  } else {
    result = scaled(Eigen::Map<const Input, 0, Eigen::InnerStride<>>(
        audio, static_cast<Eigen::Index>(count), Eigen::InnerStride<>(static_cast<Eigen::Index>(stride))));
  }
}
}  // namespace detail

template <class Sample, class Out>
void MonoSourceEncoder::encode_channel_impl(Eigen::Index channel, const Sample* audio, std::size_t count,
                                            std::size_t stride, Out* out) const {
  const double h = harmonics_[channel];
  if (distance_gain_) {
    detail::scale_into(audio, count, stride, out, *distance_gain_, h);
  } else {
    detail::scale_into(audio, count, stride, out, h);
  }
}

template <class Sample>
void MonoSourceEncoder::encode_channel(Eigen::Index channel, const Sample* audio, std::size_t count, std::size_t stride,
                                       double* out) const {
  encode_channel_impl(channel, audio, count, stride, out);
}

template <class Sample>
void MonoSourceEncoder::encode_channel(Eigen::Index channel, const Sample* audio, std::size_t count, std::size_t stride,
                                       float* out) const {
  encode_channel_impl(channel, audio, count, stride, out);
}

template <class Sample>
void MonoSourceEncoder::encode_channel(Eigen::Index channel, const Sample* audio, std::size_t count, std::size_t stride,
                                       double gain, float* out) const {
  const double h = harmonics_[channel];
  if (distance_gain_) {
    detail::scale_into(audio, count, stride, out, gain, *distance_gain_, h);
  } else {
    detail::scale_into(audio, count, stride, out, gain, h);
  }
}

template <class Sample>
AmbisonicSignal MonoSourceEncoder::encode(std::span<const Sample> audio) const {
  AmbisonicSignal out(channels(), static_cast<Eigen::Index>(audio.size()));
  for (Eigen::Index k = 0; k < channels(); ++k) encode_channel(k, audio.data(), audio.size(), 1, out.row(k).data());
  return out;
}

}  // namespace qiro::codec
