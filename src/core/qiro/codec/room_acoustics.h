#pragma once
// Room effects for the codec facade: first-order early reflections from the
// six walls of a shoebox room (image sources re-encoded from the mirrored
// directions), and a diffuse reverberation tail made by convolving every
// ambisonic channel with decaying seeded noise.
//
// The room has one corner at the listener (the origin) and walls at
// x = 0 ("left") and x = width ("right"), y = 0 ("floor") and y = height
// ("ceiling"), z = 0 ("front") and z = length ("back"). Results are single
// precision: they are built in buffers of the process-wide memory pool.

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/base/ordered_map.h"
#include "core/qiro/codec/resources.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

inline constexpr double kSpeedOfSoundMetresPerSecond = 343.0;
// Wall coefficient used for walls missing from the coefficient map.
inline constexpr double kDefaultWallReflection = 0.5;
// Peak that the room effects and the mixer limit their output to.
inline constexpr double kOutputCeiling = 0.99;

using ReflectionCoefficients = OrderedMap<std::string, double>;
using FloatSignalRef = Eigen::Ref<AmbisonicSignalF, 0, Eigen::OuterStride<>>;
using ConstFloatSignalRef = Eigen::Ref<const AmbisonicSignalF, 0, Eigen::OuterStride<>>;

// One mirrored source: its wall, position, distance and sample delay.
struct ImageSource {
  std::string wall;
  CartesianCoord position;
  double distance;
  std::size_t delay;
};

// The six first-order images, in the order left, right, floor, ceiling, front, back.
std::vector<ImageSource> first_order_images(const CartesianCoord& source_position, const Vector3& room_dimensions,
                                            int sample_rate);

// The input plus, for every image whose delay falls inside the signal, the
// delayed omnidirectional channel re-encoded (SN3D) from the image's
// direction and scaled by coefficient / max(1, distance). The result is
// limited to a peak of 0.99. With max_order below 1 the input comes back
// unchanged; any higher order gives first-order reflections.
AmbisonicSignalF apply_early_reflections(const AmbisonicSignal& ambi_signals, const CartesianCoord& source_position,
                                         const Vector3& room_dimensions,
                                         const ReflectionCoefficients& reflection_coefficients, int sample_rate,
                                         int max_order = 1);

// Adds gain x apply_early_reflections(...) into the first columns of
// `target` without working buffers: each output sample is computed twice,
// once to find the peak that the limiting needs and once to add it. The
// mixer uses this so that a room costs no memory per source.
void add_early_reflections(const AmbisonicSignal& ambi_signals, const CartesianCoord& source_position,
                           const Vector3& room_dimensions, const ReflectionCoefficients& reflection_coefficients,
                           int sample_rate, double gain, FloatSignalRef target);

// Every channel convolved with its decaying noise tail (floor(rt60 * rate)
// samples), keeping the input's length from the tail's centre on; no dry
// signal is kept. Limited to a peak of 0.99. With no tail (rt60 * rate
// below 1) the input comes back unchanged; a reverberation time that is not
// finite throws std::invalid_argument. Room volume and reflection delay are
// accepted and not used. Logs a warning on every call.
AmbisonicSignalF apply_diffuse_reverberation(const ConstFloatSignalRef& ambi_signals, double rt60, int sample_rate,
                                             double room_volume, double early_reflection_delay = 0.0);

// The noise tail of `channel` (seeded with the channel number), `length` samples.
std::vector<double> diffuse_tail(int channel, std::size_t length);

// Scales the signal so that its largest absolute value becomes `ceiling`
// when it exceeds it.
void limit_peak(FloatSignalRef signal, double ceiling = kOutputCeiling);

}  // namespace qiro::codec
