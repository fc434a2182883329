#include "core/qiro/codec/hrtf_fit.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <future>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <Eigen/Cholesky>

#include "core/qiro/codec/convolution.h"
#include "core/qiro/codec/math_utils.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;
// The cutoff rises linearly from order 1 to kMaxMeasuredSHOrder.
constexpr double kLowestCutoff = 1500.0;   // Hz
constexpr double kHighestCutoff = 2000.0;  // Hz
// lambda as a fraction of the mean eigenvalue of Y^T Y.
constexpr double kRegularisation = 1e-2;
// The cut back to the measured length fades over this share of it.
constexpr double kFadeShare = 1.0 / 8.0;

using RealMatrix = Eigen::MatrixXd;

std::size_t next_power_of_two(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Complex values as real and imaginary parts, rows x bins.
struct SplitComplex {
  RealMatrix real;
  RealMatrix imag;
};

// One ear's measured spectra, directions x bins, as the fit needs them:
// complex below the magnitude fit's first bin, magnitudes only from there on.
struct EarSpectra {
  SplitComplex low;
  RealMatrix high_magnitude;
};

EarSpectra ear_spectra(const HRTFData& measured, int ear, std::size_t fft_size, Eigen::Index split) {
  const auto directions = static_cast<Eigen::Index>(measured.hrtf_dict.size());
  const auto bins = static_cast<Eigen::Index>(fft_size / 2 + 1);
  EarSpectra out{{RealMatrix(directions, split), RealMatrix(directions, split)}, RealMatrix(directions, bins - split)};
  // A block of directions at a time, so that each bin's column is written in runs, not one value per cache line.
  constexpr Eigen::Index kBlock = 16;
  std::vector<std::vector<std::complex<double>>> block(kBlock);
  for (Eigen::Index first = 0; first < directions; first += kBlock) {
    const Eigen::Index count = std::min(kBlock, directions - first);
    for (Eigen::Index b = 0; b < count; ++b) {
      const auto& entry = measured.hrtf_dict[static_cast<std::size_t>(first + b)];
      block[static_cast<std::size_t>(b)] = real_spectrum(ear == 0 ? entry.left : entry.right, fft_size);
    }
    for (Eigen::Index k = 0; k < bins; ++k) {
      for (Eigen::Index b = 0; b < count; ++b) {
        const std::complex<double> value = block[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)];
        if (k < split) {
          out.low.real(first + b, k) = value.real();
          out.low.imag(first + b, k) = value.imag();
        } else {
          out.high_magnitude(first + b, k - split) = std::abs(value);
        }
      }
    }
  }
  return out;
}

// Channels x bins of one ear: least squares over the complex low bins,
// magnitude least squares over the bins above them. Each magnitude bin takes its phase
// from the fit of the bin below, advanced by the set's common delay
// (`delay_per_bin` radians per bin): without that advance the phase would
// stand still above the cutoff, which is a response centred on time 0, half
// of it before the sound arrives.
SplitComplex fit_ear(const RealMatrix& harmonics, const RealMatrix& solver, const EarSpectra& measured,
                     double delay_per_bin) {
  const Eigen::Index split = measured.low.real.cols();
  const Eigen::Index bins = split + measured.high_magnitude.cols();
  SplitComplex fit{RealMatrix(solver.rows(), bins), RealMatrix(solver.rows(), bins)};
  fit.real.leftCols(split).noalias() = solver * measured.low.real;
  fit.imag.leftCols(split).noalias() = solver * measured.low.imag;
  const Eigen::Index directions = harmonics.rows();
  Eigen::ArrayXd previous_real(directions);
  Eigen::ArrayXd previous_imag(directions);
  Eigen::ArrayXd length(directions);
  Eigen::VectorXd target_real(directions);
  Eigen::VectorXd target_imag(directions);
  const double advance_cos = std::cos(delay_per_bin);
  const double advance_sin = -std::sin(delay_per_bin);
  for (Eigen::Index k = split; k < bins; ++k) {
    previous_real.matrix().noalias() = harmonics * fit.real.col(k - 1);
    previous_imag.matrix().noalias() = harmonics * fit.imag.col(k - 1);
    // The unit phasor of the previous bin's fit (1 where it vanished), turned by the advance.
    length = (previous_real.square() + previous_imag.square()).sqrt();
    previous_real = (length > 0).select(previous_real / length, 1.0);
    previous_imag = (length > 0).select(previous_imag / length, 0.0);
    target_real =
        measured.high_magnitude.col(k - split).array() * (previous_real * advance_cos - previous_imag * advance_sin);
    target_imag =
        measured.high_magnitude.col(k - split).array() * (previous_real * advance_sin + previous_imag * advance_cos);
    fit.real.col(k).noalias() = solver * target_real;
    fit.imag.col(k).noalias() = solver * target_imag;
  }
  return fit;
}

// The delay common to the set, in samples: the median over directions and
// ears of where each response first reaches half its peak.
double common_delay(const HRTFData& measured) {
  std::vector<double> onsets;
  for (const auto& entry : measured.hrtf_dict) {
    for (const auto* filter : {&entry.left, &entry.right}) {
      double peak = 0.0;
      for (double v : *filter) peak = std::max(peak, std::abs(v));
      std::size_t t = 0;
      while (t < filter->size() && std::abs((*filter)[t]) < 0.5 * peak) ++t;
      onsets.push_back(static_cast<double>(t));
    }
  }
  if (onsets.empty()) return 0.0;
  std::nth_element(onsets.begin(), onsets.begin() + static_cast<std::ptrdiff_t>(onsets.size() / 2), onsets.end());
  return onsets[onsets.size() / 2];
}

// (Y^T Y + lambda I)^-1 Y^T.
RealMatrix regularised_solver(const RealMatrix& harmonics) {
  const Eigen::Index channels = harmonics.cols();
  RealMatrix gram = harmonics.transpose() * harmonics;
  const double lambda = kRegularisation * gram.trace() / static_cast<double>(channels);
  gram.diagonal().array() += lambda;
  return gram.ldlt().solve(harmonics.transpose());
}

// Back to the time domain, cut to `length` taps with a raised-cosine fade.
void to_filters(const SplitComplex& fit, std::size_t fft_size, std::size_t length, SHFilterMatrix& out) {
  const auto bins = static_cast<std::size_t>(fit.real.cols());
  const auto fade = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(length) * kFadeShare));
  std::vector<std::complex<double>> spectrum(bins);
  out.resize(fit.real.rows(), static_cast<Eigen::Index>(length));
  for (Eigen::Index c = 0; c < fit.real.rows(); ++c) {
    for (std::size_t k = 0; k < bins; ++k)
      spectrum[k] = {fit.real(c, static_cast<Eigen::Index>(k)), fit.imag(c, static_cast<Eigen::Index>(k))};
    const auto taps = real_from_spectrum(spectrum, fft_size);
    for (std::size_t t = 0; t < length; ++t) {
      double gain = 1.0;
      if (t + fade >= length) gain = 0.5 * (1.0 + std::cos(kPi * static_cast<double>(t + fade + 1 - length) / fade));
      out(c, static_cast<Eigen::Index>(t)) = taps[t] * gain;
    }
  }
}

std::size_t measured_length(const HRTFData& measured) {
  std::size_t length = 0;
  for (const auto& entry : measured.hrtf_dict) length = std::max({length, entry.left.size(), entry.right.size()});
  return length;
}

using CacheKey = std::tuple<std::string, int, int, int>;
using CachedFit = std::shared_future<std::shared_ptr<const SHFilterBank>>;

std::mutex cache_mutex;
std::map<CacheKey, CachedFit>& cache() {
  static auto* fits = new std::map<CacheKey, CachedFit>();
  return *fits;
}

}  // namespace

int max_fit_order(int directions) {
  int order = 0;
  while (order < kMaxMeasuredSHOrder && (order + 2) * (order + 2) <= directions) ++order;
  return order;
}

double magnitude_fit_cutoff(int order) {
  const double share = std::clamp(static_cast<double>(order - 1) / (kMaxMeasuredSHOrder - 1), 0.0, 1.0);
  return kLowestCutoff + share * (kHighestCutoff - kLowestCutoff);
}

SHFilterBank fit_sh_hrtfs(const HRTFData& measured, int order, AmbisonicNormalization normalization) {
  if (order < 0 || order > kMaxMeasuredSHOrder)
    throw std::invalid_argument(fmt::format("HRTF fit order must be 0 to {}, got {}", kMaxMeasuredSHOrder, order));
  const int directions = static_cast<int>(measured.hrtf_dict.size());
  if (directions == 0) throw std::invalid_argument("HRTF database has no direction filters");
  if (order > max_fit_order(directions))
    throw std::invalid_argument(
        fmt::format("HRTF database has {} directions, too few for an order {} fit", directions, order));
  if (measured.sample_rate <= 0)
    throw std::invalid_argument(fmt::format("Invalid HRTF sample rate: {}", measured.sample_rate));

  std::vector<double> thetas;
  std::vector<double> phis;
  for (const auto& entry : measured.hrtf_dict) {
    thetas.push_back(entry.position[0]);
    phis.push_back(kPi / 2 - entry.position[1]);
  }
  const RealMatrix harmonics = spherical_harmonic_matrix_batch(order, thetas, phis, AmbisonicNormalization::N3D);
  const RealMatrix solver = regularised_solver(harmonics);

  const std::size_t length = measured_length(measured);
  const std::size_t fft_size = next_power_of_two(2 * length);
  const double bin_width = static_cast<double>(measured.sample_rate) / static_cast<double>(fft_size);
  const auto bins = static_cast<Eigen::Index>(fft_size / 2 + 1);
  // At least the first bin (0 Hz) is fitted by least squares: the magnitude fit continues a phase.
  const Eigen::Index first_magnitude_bin =
      std::clamp<Eigen::Index>(static_cast<Eigen::Index>(std::ceil(magnitude_fit_cutoff(order) / bin_width)), 1, bins);

  // Phase advance per bin of the set's common delay.
  const double delay_per_bin = 2 * kPi * common_delay(measured) / static_cast<double>(fft_size);

  // Orthonormal filters into the signal's normalisation: Y_norm = Y_on * (f_norm / f_on) per channel.
  const auto& orthonormal = normalization_factors(order, AmbisonicNormalization::N3D);
  const auto& target = normalization_factors(order, normalization);

  SHFilterBank bank;
  for (int ear = 0; ear < 2; ++ear) {
    const SplitComplex fit =
        fit_ear(harmonics, solver, ear_spectra(measured, ear, fft_size, first_magnitude_bin), delay_per_bin);
    to_filters(fit, fft_size, length, bank[static_cast<std::size_t>(ear)]);
    for (Eigen::Index c = 0; c < bank[static_cast<std::size_t>(ear)].rows(); ++c)
      bank[static_cast<std::size_t>(ear)].row(c) *=
          orthonormal[static_cast<std::size_t>(c)] / target[static_cast<std::size_t>(c)];
  }
  return bank;
}

std::shared_ptr<const SHFilterBank> cached_sh_hrtfs(const HRTFData& measured, int order,
                                                    AmbisonicNormalization normalization) {
  const auto fit = [&] { return std::make_shared<const SHFilterBank>(fit_sh_hrtfs(measured, order, normalization)); };
  // A record that names no file cannot be told apart from another: fitted every time.
  if (measured.source_file.empty()) return fit();
  const CacheKey key{measured.source_file, measured.sample_rate, order, static_cast<int>(normalization)};
  std::promise<std::shared_ptr<const SHFilterBank>> promise;
  CachedFit result;
  bool fits_here = false;
  {
    std::lock_guard lock(cache_mutex);
    auto [it, inserted] = cache().try_emplace(key);
    if (inserted) {
      it->second = promise.get_future().share();
      fits_here = true;
    }
    result = it->second;
  }
  // The fit and the wait run outside the lock, so other keys go on meanwhile.
  if (fits_here) {
    try {
      promise.set_value(fit());
    } catch (...) {
      {
        std::lock_guard lock(cache_mutex);
        cache().erase(key);
      }
      promise.set_exception(std::current_exception());
    }
  }
  return result.get();
}

void clear_sh_hrtf_cache() {
  std::lock_guard lock(cache_mutex);
  cache().clear();
}

}  // namespace qiro::codec
