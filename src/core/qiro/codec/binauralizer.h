#pragma once
// Binaural rendering with a synthetic head model.
//
// No measured HRTFs are used: a database is synthesised from interaural
// delay and level differences on a coarse grid (12 azimuths x 6 elevations
// at 1 m) plus a fixed set of spherical-harmonic-domain filters used to
// render ambisonic signals. The interpolation method arguments are accepted
// for interface compatibility and have no effect.
//
// Both renderers treat non-finite input samples (NaN, infinities) as 0 and
// log one warning per call that meets any: through the convolution a single
// one would otherwise spread over the whole output.
//
// Angles follow the codec's frame (utils.h): azimuth from +z toward +x,
// elevation above the horizontal plane, radians.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/qiro/codec/utils.h"

namespace qiro::codec {

// Filters of one grid direction.
struct HRTFEntry {
  SphericalCoord position;  // (azimuth, elevation, distance)
  std::vector<double> left;
  std::vector<double> right;
};

// Per-ear filters in the spherical-harmonic domain: [ear](channel, tap),
// ear 0 left and 1 right, one contiguous row per ACN channel.
using SHFilterMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using SHFilterBank = std::array<SHFilterMatrix, 2>;

struct HRTFData {
  int sample_rate = 48000;
  std::vector<SphericalCoord> positions;
  // Direction filters in insertion order (grid order for the synthetic set).
  std::vector<HRTFEntry> hrtf_dict;
  int max_order = 3;
  // Absent until computed; ambisonic rendering fills it in from max_order.
  std::optional<SHFilterBank> sh_hrtfs;
  std::string convention = "Synthetic";
  std::string version = "1.0";
};

inline constexpr int kSyntheticHrirLength = 128;
inline constexpr int kSHFilterLength = 256;

// A new synthetic database. The first call in the process logs a warning
// that the database is synthetic; later calls log nothing.
HRTFData generate_synthetic_hrtf_database(int sample_rate = 48000);

// The path is not read: always a new synthetic database at 48000 Hz.
HRTFData load_hrtf_database(const std::string& hrtf_path = "default");

// The spherical-harmonic filters for `max_order` ((max_order + 1)^2 channels,
// kSHFilterLength taps per ear). Identical on every run.
SHFilterBank synthesize_sh_filters(int max_order);

// Renders channels x samples to 2 x samples. A text database synthesises a
// new one for the call; a record without SH filters gets them synthesised
// into it. Channels beyond the database's order are dropped with a warning.
// With `normalize`, the peak of both ears is scaled to 0.99.
StereoSignal binauralize_ambisonics(const AmbisonicSignal& ambi_signals, const HRTFDatabaseRef& hrtf_database,
                                    bool normalize = true,
                                    HRTFInterpolationMethod interpolation_method = HRTFInterpolationMethod::SPHERICAL);

// Renders a mono signal at (azimuth, elevation, distance) with the filters of
// the nearest database direction (angle plus 0.2 |ln(distance / d_k)|, the
// earliest entry on ties). At a distance of zero or below the distance term
// is left out (the source is at the listener). Beyond 1 m the signal is
// attenuated by 1/distance. Throws std::invalid_argument when the database
// has no direction filters.
StereoSignal binauralize_mono_source(const MonoSignal& mono_signal, const SphericalCoord& position,
                                     const HRTFDatabaseRef& hrtf_database,
                                     HRTFInterpolationMethod interpolation_method = HRTFInterpolationMethod::SPHERICAL);

// One-pole low-pass growing darker with distance beyond 1 m:
// alpha = max(0.01, 0.01 + 0.99 (1 - distance / 50)). Unchanged within 1 m.
Eigen::VectorXd apply_frequency_dependent_effects(const Eigen::VectorXd& signal, const SphericalCoord& position);
Eigen::VectorXf apply_frequency_dependent_effects(const Eigen::VectorXf& signal, const SphericalCoord& position);

// The low-pass coefficient used at `distance` (beyond 1 m).
double distance_lowpass_alpha(double distance);

}  // namespace qiro::codec
