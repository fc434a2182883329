#include "core/qiro/codec/binauralizer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>

#include "core/base/logging.h"
#include "core/qiro/codec/convolution.h"
#include "core/qiro/codec/hrtf_fit.h"
#include "core/qiro/codec/noise.h"
#include "core/qiro/codec/sofa_reader.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kHeadRadius = 0.0875;   // metres
constexpr double kSpeedOfSound = 343.0;  // m/s
constexpr int kReferenceTap = kSyntheticHrirLength / 4;
constexpr double kFarEarGain = 0.8;
// Interaural delays below this many samples count as none (median plane).
constexpr double kMedianPlaneDelay = 1e-9;
constexpr int kGridAzimuths = 12;
constexpr int kGridElevations = 6;
// Taps before the spherical-harmonic filters of degrees 0 and 1 begin.
constexpr int kSHLeadingZeros = 5;
// The lateral channel's gain, N(0, 0) / N(1, 1) sqrt 2 of the codec's SN3D
// (0.282095 / 0.690988 = 1 / sqrt 6): for a source at either side the
// first-order parts of the far ear cancel at its first tap, so that ear
// starts silent and hears the source later, as the near ear's louder sound
// builds up from that same tap.
const double kLateralGain = 1.0 / std::sqrt(6.0);

Logger& logger() { return get_logger("core.qiro.codec.binauralizer"); }

std::atomic<bool> synthetic_warning_logged{false};

void warn_once_about_synthetic_database() {
  if (!synthetic_warning_logged.exchange(true))
    logger().warning(
        "Using synthetic HRTF database. For better spatial audio quality, consider using a real SOFA file.");
}

// One NaN or infinity would spread through the convolution over the whole
// output: such samples are set to 0, with one warning per call. True when
// there were any.
template <class Signal>
bool zero_non_finite_input(Signal& signal) {
  if (signal.allFinite()) return false;
  const auto count = (!signal.array().isFinite()).count();
  signal = signal.unaryExpr([](double v) { return std::isfinite(v) ? v : 0.0; });
  logger().warning("Binaural input holds non-finite samples ({}); they are rendered as 0", count);
  return true;
}

std::vector<double> grid_elevations() {
  // Evenly spaced from -pi/2 to pi/2 inclusive, the last one exact.
  std::vector<double> elevations(kGridElevations);
  const double step = kPi / (kGridElevations - 1);
  for (int j = 0; j < kGridElevations; ++j) elevations[j] = -kPi / 2 + j * step;
  elevations.back() = kPi / 2;
  return elevations;
}

HRTFEntry synthetic_entry(double azimuth, double elevation, int sample_rate) {
  const double max_itd = kHeadRadius / kSpeedOfSound * sample_rate;
  const double itd = max_itd * std::sin(azimuth) * std::cos(elevation);
  const auto delay = static_cast<std::size_t>(std::trunc(std::abs(itd)));
  HRTFEntry entry{{azimuth, elevation, 1.0},
                  std::vector<double>(kSyntheticHrirLength, 0.0),
                  std::vector<double>(kSyntheticHrirLength, 0.0)};
  // The ear turned away from the source hears it later and quieter. A source
  // in the median plane (ahead, behind, above, below) is as far from both
  // ears: both hear it alike. Rounding leaves sin(pi) and cos(pi/2) a few
  // 1e-16 from zero, so "in the plane" is a delay far below one sample.
  if (std::abs(itd) < kMedianPlaneDelay) {
    entry.left[kReferenceTap] = 1.0;
    entry.right[kReferenceTap] = 1.0;
  } else {
    auto& far_ear = itd > 0 ? entry.left : entry.right;
    auto& near_ear = itd > 0 ? entry.right : entry.left;
    if (kReferenceTap + delay < far_ear.size()) far_ear[kReferenceTap + delay] = kFarEarGain;
    near_ear[kReferenceTap] = 1.0;
  }
  for (int t = 0; t < kSyntheticHrirLength; ++t) {
    const double envelope = std::exp(-0.5 * t / kSyntheticHrirLength);
    entry.left[t] *= envelope;
    entry.right[t] *= envelope;
  }
  return entry;
}

// An exponentially decaying filter starting after `leading_zeros` taps.
void fill_decay(Eigen::Ref<Eigen::RowVectorXd> row, int leading_zeros, double gain, double time_constant) {
  row.setZero();
  for (int t = leading_zeros; t < row.size(); ++t) row[t] = gain * std::exp(-(t - leading_zeros) / time_constant);
}

int order_of_channels(Eigen::Index channels) {
  return static_cast<int>(std::floor(std::sqrt(static_cast<double>(channels)))) - 1;
}

double reduce_azimuth(double azimuth) {
  double r = std::fmod(azimuth, 2 * kPi);
  if (r < 0) r += 2 * kPi;
  return r;
}

// The caller's record, or a synthetic one for a path text.
class DatabaseInUse {
 public:
  explicit DatabaseInUse(const HRTFDatabaseRef& ref) {
    if (const auto* record = std::get_if<std::shared_ptr<HRTFData>>(&ref)) {
      if (!*record) throw std::invalid_argument("HRTF database record is null");
      data_ = record->get();
    } else {
      own_ = load_hrtf_database(std::get<std::string>(ref));
      data_ = &*own_;
    }
  }
  HRTFData& get() { return *data_; }

 private:
  std::optional<HRTFData> own_;
  HRTFData* data_ = nullptr;
};

const HRTFEntry& nearest_entry(const HRTFData& db, const SphericalCoord& position) {
  if (db.hrtf_dict.empty()) throw std::invalid_argument("HRTF database has no direction filters");
  const double azimuth = reduce_azimuth(position[0]);
  const double elevation = std::clamp(position[1], -kPi / 2, kPi / 2);
  const double distance = position[2];
  const HRTFEntry* best = nullptr;
  double best_score = 0.0;
  for (const auto& entry : db.hrtf_dict) {
    const auto& [az_k, el_k, d_k] = entry.position;
    const double cosine =
        std::sin(elevation) * std::sin(el_k) + std::cos(elevation) * std::cos(el_k) * std::cos(azimuth - az_k);
    double score = std::acos(std::clamp(cosine, -1.0, 1.0));
    // ln(distance) is not finite at or inside the listener: direction only.
    if (distance > 0 && d_k > 0) score += 0.2 * std::abs(std::log(distance / d_k));
    if (best == nullptr || score < best_score) {
      best = &entry;
      best_score = score;
    }
  }
  return *best;
}

// Fitted filters for the signal's order (at most the record's) and
// normalisation, kept in the record until either changes.
void use_fitted_filters(HRTFData& db, int signal_order, AmbisonicNormalization normalization) {
  const int order = std::clamp(signal_order, 0, db.max_order);
  const Eigen::Index channels = (order + 1) * (order + 1);
  if (db.sh_hrtfs && (*db.sh_hrtfs)[0].rows() == channels && db.sh_normalization == normalization) return;
  db.sh_hrtfs = *cached_sh_hrtfs(db, order, normalization);
  db.sh_normalization = normalization;
}

template <class Vector>
Vector lowpass_for_distance(const Vector& signal, const SphericalCoord& position) {
  const double distance = position[2];
  if (distance <= 1.0 || signal.size() == 0) return signal;
  using Scalar = typename Vector::Scalar;
  const double alpha = distance_lowpass_alpha(distance);
  Vector out(signal.size());
  out[0] = signal[0];
  for (Eigen::Index i = 1; i < signal.size(); ++i)
    out[i] = static_cast<Scalar>(alpha * signal[i] + (1.0 - alpha) * out[i - 1]);
  return out;
}

}  // namespace

SHFilterBank synthesize_sh_filters(int max_order) {
  if (max_order < 0) throw std::invalid_argument("HRTF database order must be non-negative");
  const int channels = (max_order + 1) * (max_order + 1);
  SHFilterBank bank{SHFilterMatrix::Zero(channels, kSHFilterLength), SHFilterMatrix::Zero(channels, kSHFilterLength)};
  auto& left = bank[0];
  auto& right = bank[1];
  // The left ear's filters: fixed first-order shapes, starting after five
  // zeros, and decaying noise from degree 2 on.
  struct FirstOrder {
    double gain;
    double time_constant;
  };
  const std::array<FirstOrder, 4> first_order{{{1.0, 20.0}, {kLateralGain, 15.0}, {0.3, 10.0}, {-0.7, 25.0}}};
  for (int c = 0; c < std::min(channels, 4); ++c)
    fill_decay(left.row(c), kSHLeadingZeros, first_order[c].gain, first_order[c].time_constant);
  for (int c = 4; c < channels; ++c) {
    const int degree = static_cast<int>(std::floor(std::sqrt(static_cast<double>(c))));
    const double gain = 0.2 / degree;
    NormalNoise noise(static_cast<std::uint64_t>(c));
    for (int t = 0; t < kSHFilterLength; ++t) left(c, t) = gain * noise.next() * std::exp(-t / 10.0);
  }
  const double peak = left.row(0).cwiseAbs().maxCoeff();
  if (peak > 0) left.row(0) /= peak;
  // The head is left-right symmetric: the right ear hears a source as the
  // left ear hears its mirror image. Mirroring (x to -x, azimuth to
  // -azimuth) keeps the harmonics of order m >= 0 and negates those of
  // m < 0 (sin(|m| azimuth)), so the right ear's filter of such a channel is
  // the left ear's negated. The lateral channel ACN 1 is one of them: a
  // source on the right reaches the right ear louder and earlier. A source
  // in the median plane (ahead, behind, above) has no m < 0 part and reaches
  // both ears alike.
  for (int c = 0; c < channels; ++c) {
    const int degree = static_cast<int>(std::floor(std::sqrt(static_cast<double>(c))));
    const int m = c - degree * degree - degree;
    right.row(c) = m < 0 ? SHFilterMatrix(-left.row(c)) : SHFilterMatrix(left.row(c));
  }
  return bank;
}

HRTFData generate_synthetic_hrtf_database(int sample_rate) {
  warn_once_about_synthetic_database();
  HRTFData db;
  db.sample_rate = sample_rate;
  const auto elevations = grid_elevations();
  for (int k = 0; k < kGridAzimuths; ++k) {
    const double azimuth = k * (2 * kPi / kGridAzimuths);
    for (double elevation : elevations) {
      db.hrtf_dict.push_back(synthetic_entry(azimuth, elevation, sample_rate));
      db.positions.push_back(db.hrtf_dict.back().position);
    }
  }
  db.max_order = 3;
  db.convention = "Synthetic";
  db.version = "1.0";
  db.sh_hrtfs = synthesize_sh_filters(db.max_order);
  return db;
}

HRTFData default_hrtf_database(int sample_rate, const std::string& sofa_path) {
  std::error_code ec;
  if (std::filesystem::exists(sofa_path, ec)) return read_sofa_hrtf_database(sofa_path, sample_rate);
  return generate_synthetic_hrtf_database(sample_rate);
}

const SHFilterBank& binaural_filters(HRTFData& db, int signal_order, AmbisonicNormalization normalization) {
  if (db.is_measured()) {
    use_fitted_filters(db, signal_order, normalization);
  } else if (!db.sh_hrtfs) {
    db.sh_hrtfs = synthesize_sh_filters(db.max_order);
  }
  return *db.sh_hrtfs;
}

std::shared_ptr<const SHFilterBank> binaural_filter_bank(const HRTFData& db, int signal_order,
                                                         AmbisonicNormalization normalization) {
  if (db.is_measured()) return cached_sh_hrtfs(db, std::clamp(signal_order, 0, db.max_order), normalization);
  if (db.sh_hrtfs) return std::make_shared<const SHFilterBank>(*db.sh_hrtfs);
  return std::make_shared<const SHFilterBank>(synthesize_sh_filters(db.max_order));
}

HRTFData load_hrtf_database(const std::string& hrtf_path, int sample_rate) {
  if (hrtf_path.empty() || hrtf_path == "default") return generate_synthetic_hrtf_database(48000);
  return read_sofa_hrtf_database(hrtf_path, sample_rate);
}

StereoSignal binauralize_ambisonics(const AmbisonicSignal& ambi_signals, const HRTFDatabaseRef& hrtf_database,
                                    bool normalize, HRTFInterpolationMethod /*interpolation_method*/,
                                    AmbisonicNormalization signal_normalization) {
  DatabaseInUse in_use(hrtf_database);
  const SHFilterBank& filters =
      binaural_filters(in_use.get(), order_of_channels(ambi_signals.rows()), signal_normalization);

  const Eigen::Index available = filters[0].rows();
  Eigen::Index used = ambi_signals.rows();
  if (available < used) {
    logger().warning(
        "HRTF database only supports up to order {}, but got signals of order {}. Truncating to available order.",
        order_of_channels(available), order_of_channels(used));
    used = available;
  }

  // A copy is made only when the input holds non-finite samples.
  AmbisonicSignal cleaned;
  const AmbisonicSignal* signals = &ambi_signals;
  if (!ambi_signals.topRows(used).allFinite()) {
    cleaned = ambi_signals.topRows(used);
    zero_non_finite_input(cleaned);
    signals = &cleaned;
  }

  const auto n = static_cast<std::size_t>(ambi_signals.cols());
  std::vector<std::span<const double>> inputs;
  KernelMatrix kernels(2);
  for (Eigen::Index c = 0; c < used; ++c) {
    inputs.emplace_back(signals->row(c).data(), n);
    for (int ear = 0; ear < 2; ++ear)
      kernels[ear].emplace_back(filters[ear].row(c).data(), static_cast<std::size_t>(filters[ear].cols()));
  }
  const auto ears = convolve_mix_window(inputs, kernels, 0, n);

  StereoSignal out(2, ambi_signals.cols());
  for (int ear = 0; ear < 2; ++ear)
    out.row(ear) = Eigen::Map<const Eigen::RowVectorXd>(ears[ear].data(), ambi_signals.cols());
  if (normalize && out.size() > 0) {
    const double peak = out.cwiseAbs().maxCoeff();
    if (peak > 0) out *= 0.99 / peak;
  }
  return out;
}

StereoSignal binauralize_mono_source(const MonoSignal& mono_signal, const SphericalCoord& position,
                                     const HRTFDatabaseRef& hrtf_database,
                                     HRTFInterpolationMethod /*interpolation_method*/) {
  DatabaseInUse in_use(hrtf_database);
  const HRTFEntry& entry = nearest_entry(in_use.get(), position);
  Eigen::VectorXd signal = mono_signal;
  zero_non_finite_input(signal);
  if (position[2] > 1.0) signal /= position[2];

  const auto n = static_cast<std::size_t>(signal.size());
  StereoSignal out(2, signal.size());
  const std::span<const double> samples(signal.data(), n);
  int ear = 0;
  for (const auto* filter : {&entry.left, &entry.right}) {
    const auto rendered = convolve_window(samples, *filter, 0, n);
    out.row(ear++) = Eigen::Map<const Eigen::RowVectorXd>(rendered.data(), signal.size());
  }
  return out;
}

double distance_lowpass_alpha(double distance) { return std::max(0.01, 0.01 + 0.99 * (1.0 - distance / 50.0)); }

Eigen::VectorXd apply_frequency_dependent_effects(const Eigen::VectorXd& signal, const SphericalCoord& position) {
  return lowpass_for_distance(signal, position);
}

Eigen::VectorXf apply_frequency_dependent_effects(const Eigen::VectorXf& signal, const SphericalCoord& position) {
  return lowpass_for_distance(signal, position);
}

}  // namespace qiro::codec
