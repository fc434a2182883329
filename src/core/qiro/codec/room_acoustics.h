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
//
// Every function here refuses, with std::invalid_argument, a sample rate of
// 0 or below ("Sample rate must be positive, got {rate}") and, where it takes
// a room, any dimension that is not above 0 ("Room dimensions must be
// positive, got ({w}, {h}, {l})"); an unbounded (infinite) room is allowed.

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
// Longest reverberation time accepted: its tail (2.88 million samples at
// 48 kHz per channel) is still held in memory comfortably.
inline constexpr double kMaxReverberationSeconds = 60.0;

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

// Throws std::invalid_argument "Sample rate must be positive, got {rate}".
void check_sample_rate(int sample_rate);
// Throws std::invalid_argument "Room dimensions must be positive, got
// ({w}, {h}, {l})" unless every dimension is above 0 (infinity included).
void check_room_dimensions(const Vector3& room_dimensions);
// Throws std::invalid_argument "Reverberation time must be finite" or
// "Reverberation time must be at most 60.0 s, got {rt60}". Times of 0 and
// below are accepted: they mean no tail.
void check_reverberation_time(double rt60);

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

// Adds gain x the reflections alone into the first columns of `target`:
// what apply_early_reflections adds to its input, without the input (the
// direct sound, which the mixer adds itself) and without limiting (the
// mixer limits the whole mix). Uses no working buffers, so a room costs the
// mixer no memory per source.
void add_early_reflections(const AmbisonicSignal& ambi_signals, const CartesianCoord& source_position,
                           const Vector3& room_dimensions, const ReflectionCoefficients& reflection_coefficients,
                           int sample_rate, double gain, FloatSignalRef target);

// Every channel convolved with its decaying noise tail (floor(rt60 * rate)
// samples), keeping the first n samples of the full convolution for an
// n-sample input, so the reverberation starts with the sound, never before
// it; no dry signal is kept. Limited to a peak of 0.99. With no tail
// (rt60 * rate below 1) the input comes back unchanged; the reverberation
// time is checked by check_reverberation_time. Room volume and reflection
// delay are accepted and not used. Logs a warning on every call.
AmbisonicSignalF apply_diffuse_reverberation(const ConstFloatSignalRef& ambi_signals, double rt60, int sample_rate,
                                             double room_volume, double early_reflection_delay = 0.0);

// The noise tail of `channel` (seeded with the channel number), `length` samples.
std::vector<double> diffuse_tail(int channel, std::size_t length);

// Scales the signal so that its largest absolute value becomes `ceiling`
// when it exceeds it.
void limit_peak(FloatSignalRef signal, double ceiling = kOutputCeiling);

}  // namespace qiro::codec
