#pragma once
// Binaural rendering with a synthetic head model or measured HRTFs.
//
// The default head is the MIT KEMAR set that Debian's libmysofa1 installs
// (kDefaultSofaPath); the synthetic head stands in when that file is missing.
//
// The synthetic database is made from interaural delay and level differences
// on a coarse grid (12 azimuths x 6 elevations at 1 m) plus a fixed set of
// spherical-harmonic-domain filters used to render ambisonic signals. Both
// are left-right symmetric: a source in the median plane (ahead, behind,
// above) reaches both ears alike, and one on the right reaches the right ear
// louder and earlier (the filters of the harmonics that change sign between
// left and right, ACN 1 the lateral one among them, have opposite signs at
// the two ears). A
// measured database is read from a SOFA file (sofa_reader.h); its
// spherical-harmonic-domain filters are fitted to the measured directions
// (hrtf_fit.h) for the order and normalisation of the signal rendered. The
// interpolation method arguments are accepted for interface compatibility
// and have no effect.
//
// Both renderers treat non-finite input samples (NaN, infinities) as 0 and
// log one warning per call that meets any: through the convolution a single
// one would otherwise spread over the whole output.
//
// Angles follow the codec's frame (utils.h): azimuth from +z toward +x,
// elevation above the horizontal plane, radians.

#include <array>
#include <memory>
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
  // The SOFA file a measured record was read from; empty for the synthetic
  // head. A record naming a file is measured: its "sh_hrtfs" are fitted.
  std::string source_file;
  // The normalisation of the signals that fitted "sh_hrtfs" render.
  AmbisonicNormalization sh_normalization = AmbisonicNormalization::SN3D;

  bool is_measured() const { return !source_file.empty(); }
};

inline constexpr int kSyntheticHrirLength = 128;
inline constexpr int kSHFilterLength = 256;

// A new synthetic database. The first call in the process logs a warning
// that the database is synthetic; later calls log nothing.
HRTFData generate_synthetic_hrtf_database(int sample_rate = 48000);

// The free measured head Debian ships with libmysofa1 (MIT KEMAR, normal pinna).
inline constexpr const char* kDefaultSofaPath = "/usr/share/libmysofa/default.sofa";

// The default head at `sample_rate`: the SOFA file at `sofa_path` when it
// exists (read_sofa_hrtf_database, whose errors propagate), otherwise the
// synthetic head (with its once-per-process warning).
HRTFData default_hrtf_database(int sample_rate, const std::string& sofa_path = kDefaultSofaPath);

// "default" or an empty text: a new synthetic database at 48000 Hz (with its
// once-per-process warning). Any other text names a SOFA file, read with its
// filters resampled to `sample_rate` (read_sofa_hrtf_database, which throws
// std::invalid_argument "Cannot read HRTF file {path}: {reason}").
HRTFData load_hrtf_database(const std::string& hrtf_path = "default", int sample_rate = 48000);

// The spherical-harmonic filters for `max_order` ((max_order + 1)^2 channels,
// kSHFilterLength taps per ear). Identical on every run.
SHFilterBank synthesize_sh_filters(int max_order);

// The filters that render a signal of `signal_order` in `normalization`:
// for a measured record, fitted for that order (at most the record's
// "max_order") and stored into the record as binauralize_ambisonics stores
// them; for the synthetic head, its "sh_hrtfs" (synthesised when absent),
// which are in the codec's SN3D. A signal with more channels than the
// filters have renders from its first channels only.
const SHFilterBank& binaural_filters(HRTFData& db, int signal_order,
                                     AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

// The same filters without changing the record: a measured head's come
// from the process-wide cache of fits (cached_sh_hrtfs), the synthetic
// head's are its "sh_hrtfs" or freshly synthesised ones.
std::shared_ptr<const SHFilterBank> binaural_filter_bank(
    const HRTFData& db, int signal_order, AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

// Renders channels x samples to 2 x samples. A text database is loaded for
// the call (load_hrtf_database at 48000 Hz). A synthetic record without SH
// filters gets them synthesised into it. A measured record gets filters
// fitted for the signal's order (up to its "max_order") and
// `signal_normalization` stored into it, unless it already holds those
// (fits are cached per file, rate, order and normalisation). Channels beyond
// the database's order are dropped with a warning. With `normalize`, the
// peak of both ears is scaled to 0.99.
StereoSignal binauralize_ambisonics(const AmbisonicSignal& ambi_signals, const HRTFDatabaseRef& hrtf_database,
                                    bool normalize = true,
                                    HRTFInterpolationMethod interpolation_method = HRTFInterpolationMethod::SPHERICAL,
                                    AmbisonicNormalization signal_normalization = AmbisonicNormalization::SN3D);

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
