/*
 * Builds the room effects on an ambisonic signal whose channel count sets the ambisonic order. The
 * early reflections mirror the source in the six walls, delay the omnidirectional channel by each
 * image's distance, and re-encode it from the image's direction. apply_early_reflections does this
 * in a pooled buffer and limits the result; add_early_reflections adds the same terms, times a
 * gain, straight into a caller's buffer. The diffuse tail convolves each channel with its own
 * seeded, decaying noise. Only the reverberation time and sample rate shape that tail.
 */
#include "core/qiro/codec/room_acoustics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/py_format.h"
#include "core/qiro/codec/convolution.h"
#include "core/qiro/codec/math_utils.h"
#include "core/qiro/codec/noise.h"
#include "core/qiro/codec/resources.h"

namespace qiro::codec {
namespace {

Logger& logger() { return get_logger("core.qiro.codec.room_acoustics"); }

// Inverts channels = (order + 1)^2. For example, 4 channels give 1 and 9 give 2. Callers return
// early on 0 channels, which would give -1.
int order_of_channels(Eigen::Index channels) {
  return static_cast<int>(std::floor(std::sqrt(static_cast<double>(channels)))) - 1;
}

double wall_coefficient(const ReflectionCoefficients& coefficients, const std::string& wall) {
  const double* value = coefficients.get(wall);
  return value != nullptr ? *value : kDefaultWallReflection;
}

// The decay of the tail: about 60 dB over its length.
std::vector<double> decay_envelope(std::size_t length) {
  std::vector<double> envelope(length);
  // At k = length / 2 the envelope is exp(-3.455), about 0.03 (-30 dB).
  for (std::size_t k = 0; k < length; ++k)
    envelope[k] = std::exp(-6.91 * static_cast<double>(k) / static_cast<double>(length));
  return envelope;
}

// Precondition: image.delay < omni.size(), which the callers check; otherwise the copy end would
// precede its start. Harmonics use colatitude (pi/2 minus elevation), with azimuth measured from
// +z towards +x.
void add_image(const ImageSource& image, double attenuation, int order, std::span<const float> omni,
               PoolArray::View output) {
  const auto& [ix, iy, iz] = image.position;
  const double azimuth = std::atan2(ix, iz);
  const double elevation = std::atan2(iy, std::sqrt(ix * ix + iz * iz));
  const Eigen::VectorXd harmonics =
      compute_all_spherical_harmonics(order, azimuth, std::numbers::pi / 2 - elevation, AmbisonicNormalization::SN3D);

  AudioMemoryPool& pool = get_memory_pool();
  PoolArray delayed = pool.acquire("temp_buffers", 1, static_cast<Eigen::Index>(omni.size()));
  float* line = delayed.data();
  // Only line[delay..] is written; the first delay samples of the pooled buffer are never read
  // below.
  std::copy(omni.begin(), omni.end() - static_cast<std::ptrdiff_t>(image.delay), line + image.delay);

  // Rows beyond the harmonics available, or harmonics beyond the output rows, are left out.
  const Eigen::Index channels = std::min<Eigen::Index>(output.rows(), harmonics.size());
  for (Eigen::Index k = 0; k < channels; ++k) {
    const double weight = harmonics[k] * attenuation;
    float* out = output.row(k).data();
    for (std::size_t t = image.delay; t < omni.size(); ++t) out[t] += static_cast<float>(line[t] * weight);
  }
  // The temporary goes back to the pool before returning; it holds no result.
  pool.release(delayed);
}

}  // namespace

void check_sample_rate(int sample_rate) {
  if (sample_rate <= 0) throw std::invalid_argument(fmt::format("Sample rate must be positive, got {}", sample_rate));
}

void check_room_dimensions(const Vector3& room_dimensions) {
  const auto& [width, height, length] = room_dimensions;
  // Written as a negation so that NaN dimensions fail too, while infinity passes.
  if (!(width > 0.0 && height > 0.0 && length > 0.0)) {
    throw std::invalid_argument(fmt::format("Room dimensions must be positive, got ({}, {}, {})", format_real(width),
                                            format_real(height), format_real(length)));
  }
}

// Zero and negative times pass here; apply_diffuse_reverberation treats them as no tail.
void check_reverberation_time(double rt60) {
  if (!std::isfinite(rt60)) throw std::invalid_argument("Reverberation time must be finite");
  if (rt60 > kMaxReverberationSeconds) {
    throw std::invalid_argument(fmt::format("Reverberation time must be at most {} s, got {}",
                                            format_real(kMaxReverberationSeconds), format_real(rt60)));
  }
}

void limit_peak(FloatSignalRef signal, double ceiling) {
  // An empty signal has no maximum coefficient to take, so it is left alone.
  if (signal.size() == 0) return;
  const double peak = signal.cwiseAbs().maxCoeff();
  // Example: a peak of 1.98 with ceiling 0.99 scales every sample by 0.5.
  if (peak > ceiling) signal *= static_cast<float>(ceiling / peak);
}

std::vector<ImageSource> first_order_images(const CartesianCoord& source_position, const Vector3& room_dimensions,
                                            int sample_rate) {
  check_sample_rate(sample_rate);
  check_room_dimensions(room_dimensions);
  const auto& [sx, sy, sz] = source_position;
  const auto& [width, height, length] = room_dimensions;
  // Mirroring a coordinate s across the wall at 0 gives -s; across the wall at d it gives 2d - s.
  const std::array<std::pair<const char*, CartesianCoord>, 6> mirrored{{
      {"left", {-sx, sy, sz}},
      {"right", {2 * width - sx, sy, sz}},
      {"floor", {sx, -sy, sz}},
      {"ceiling", {sx, 2 * height - sy, sz}},
      {"front", {sx, sy, -sz}},
      {"back", {sx, sy, 2 * length - sz}},
  }};
  std::vector<ImageSource> images;
  for (const auto& [wall, position] : mirrored) {
    const auto& [ix, iy, iz] = position;
    const double distance = std::sqrt(ix * ix + iy * iy + iz * iz);
    // Example: 3.43 m at 48000 Hz is 0.01 s, or 480 samples.
    const double delay = std::floor(distance / kSpeedOfSoundMetresPerSecond * sample_rate);
    // A delay beyond any signal (or not a number) marks an image that is always skipped.
    constexpr double kNever = 9.0e15;
    // NaN fails the comparison, and so does the infinite distance of an unbounded room. Both
    // become kNever, which no signal length reaches, so callers skip them.
    const std::size_t samples =
        delay < kNever ? static_cast<std::size_t>(std::max(0.0, delay)) : static_cast<std::size_t>(kNever);
    images.push_back({wall, position, distance, samples});
  }
  return images;
}

AmbisonicSignalF apply_early_reflections(const AmbisonicSignal& ambi_signals, const CartesianCoord& source_position,
                                         const Vector3& room_dimensions,
                                         const ReflectionCoefficients& reflection_coefficients, int sample_rate,
                                         int max_order) {
  check_sample_rate(sample_rate);
  check_room_dimensions(room_dimensions);
  // max_order only switches reflections on; the encoding order comes from the channel count.
  if (max_order < 1 || ambi_signals.rows() == 0) return ambi_signals.cast<float>();
  AudioMemoryPool& pool = get_memory_pool();
  PoolArray reflections = pool.acquire_like(ambi_signals, "reflection_buffers");
  auto output = reflections.view();
  // The buffer starts as the dry input; each image's reflection is added on top of it.
  output = ambi_signals.cast<float>();

  const int order = order_of_channels(ambi_signals.rows());
  const auto samples = static_cast<std::size_t>(ambi_signals.cols());
  // The omnidirectional channel as the reflections take it, single precision.
  const Eigen::RowVectorXf omni = ambi_signals.row(0).cast<float>();
  for (const ImageSource& image : first_order_images(source_position, room_dimensions, sample_rate)) {
    // Images arriving after the signal ends contribute nothing and would break add_image's copy.
    if (image.delay >= samples) continue;
    const double attenuation = wall_coefficient(reflection_coefficients, image.wall) / std::max(1.0, image.distance);
    add_image(image, attenuation, order, std::span<const float>(omni.data(), samples), output);
  }
  limit_peak(output);
  // Copied out before release, because the view points into pooled memory.
  AmbisonicSignalF result = output;
  pool.release(reflections);
  return result;
}

void add_early_reflections(const AmbisonicSignal& ambi_signals, const CartesianCoord& source_position,
                           const Vector3& room_dimensions, const ReflectionCoefficients& reflection_coefficients,
                           int sample_rate, double gain, FloatSignalRef target) {
  const auto images = first_order_images(source_position, room_dimensions, sample_rate);
  const Eigen::Index channels = ambi_signals.rows();
  const Eigen::Index samples = ambi_signals.cols();
  // target must have at least min(channels, harmonics) rows and samples columns; it is not
  // checked.
  if (channels == 0 || samples == 0) return;
  const int order = order_of_channels(channels);
  const double* omni = ambi_signals.row(0).data();
  for (const ImageSource& image : images) {
    if (image.delay >= static_cast<std::size_t>(samples)) continue;
    const auto& [ix, iy, iz] = image.position;
    const double elevation = std::atan2(iy, std::sqrt(ix * ix + iz * iz));
    const Eigen::VectorXd harmonics = compute_all_spherical_harmonics(
        order, std::atan2(ix, iz), std::numbers::pi / 2 - elevation, AmbisonicNormalization::SN3D);
    const double attenuation = wall_coefficient(reflection_coefficients, image.wall) / std::max(1.0, image.distance);
    const auto delay = static_cast<Eigen::Index>(image.delay);
    const Eigen::Index used = std::min<Eigen::Index>(channels, harmonics.size());
    for (Eigen::Index k = 0; k < used; ++k) {
      const double weight = harmonics[k] * attenuation * gain;
      float* out = target.row(k).data() + delay;
      // Reads the double-precision omni channel directly, without a delayed copy, by offsetting
      // the write pointer by the delay instead.
      for (Eigen::Index t = 0; t < samples - delay; ++t) out[t] = static_cast<float>(out[t] + omni[t] * weight);
    }
  }
}

std::vector<double> diffuse_tail(int channel, std::size_t length) {
  const auto envelope = decay_envelope(length);
  // Seeding with the channel number makes each channel's tail the same on every call and different
  // from the others.
  std::vector<double> tail = NormalNoise(static_cast<std::uint64_t>(channel)).draw(length);
  // The omnidirectional tail is louder; higher degrees fade faster.
  const int degree = static_cast<int>(std::floor(std::sqrt(static_cast<double>(channel))));
  // Channel 0 gets 0.2, channels 1 to 3 (degree 1) about 0.061, and channels 4 to 8 (degree 2)
  // about 0.037.
  const double gain = channel == 0 ? 0.2 : std::exp(-0.5 * degree) * 0.1;
  for (std::size_t k = 0; k < length; ++k) tail[k] = tail[k] * envelope[k] * gain;
  return tail;
}

AmbisonicSignalF apply_diffuse_reverberation(const ConstFloatSignalRef& ambi_signals, double rt60, int sample_rate,
                                             double /*room_volume*/, double /*early_reflection_delay*/) {
  // Logged before validation, so calls that then throw also warn.
  logger().warning("Professional spatial reverb not available, using fallback implementation");
  check_sample_rate(sample_rate);
  check_reverberation_time(rt60);
  // Example: rt60 = 0.5 s at 48000 Hz gives a 24000-tap tail.
  const double tail_samples = std::floor(rt60 * sample_rate);
  // The negated test also catches NaN. The early return copies the input as it is, without
  // limiting it.
  if (!(tail_samples >= 1.0) || ambi_signals.size() == 0) return ambi_signals;

  const auto tail_length = static_cast<std::size_t>(tail_samples);
  const auto samples = static_cast<std::size_t>(ambi_signals.cols());
  // The first n samples of the full convolution: the tail rings from the
  // moment the sound starts (a window centred on the tail would ring early).
  constexpr std::size_t start = 0;
  AmbisonicSignalF output(ambi_signals.rows(), ambi_signals.cols());
  // One double-precision scratch vector is reused for every channel.
  std::vector<double> channel_samples(samples);
  for (Eigen::Index c = 0; c < ambi_signals.rows(); ++c) {
    for (std::size_t t = 0; t < samples; ++t) channel_samples[t] = ambi_signals(c, static_cast<Eigen::Index>(t));
    const auto tail = diffuse_tail(static_cast<int>(c), tail_length);
    // Takes outputs 0 to samples - 1 of the full convolution, so the wet signal has the input's
    // length.
    const auto wet = convolve_window(channel_samples, tail, start, samples);
    for (std::size_t t = 0; t < samples; ++t) output(c, static_cast<Eigen::Index>(t)) = static_cast<float>(wet[t]);
  }
  limit_peak(output);
  return output;
}

}  // namespace qiro::codec
