#pragma once
// Measurements of what a player put out: the frequency of a tone (from its
// rising zero crossings, interpolated between samples), RMS levels, and the
// interaural time and level differences of a stereo capture.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <vector>

namespace qiro::testing {

// One channel of interleaved stereo samples.
inline std::vector<double> channel_of(const std::vector<float>& interleaved, std::size_t channel) {
  std::vector<double> out;
  out.reserve(interleaved.size() / 2);
  for (std::size_t i = channel; i < interleaved.size(); i += 2) out.push_back(interleaved[i]);
  return out;
}

// The frequency of a steady tone in `samples` at `rate`: whole periods
// between the first and the last rising zero crossing. Nothing when fewer
// than two crossings are found.
inline std::optional<double> tone_frequency(const std::vector<double>& samples, double rate) {
  std::optional<double> first;
  double last = 0.0;
  int periods = -1;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0.0 && samples[i] >= 0.0) {
      const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (!first) first = at;
      last = at;
      ++periods;
    }
  }
  if (!first || periods < 1) return std::nullopt;
  return periods * rate / (last - *first);
}

inline double rms(const std::vector<double>& samples) {
  double sum = 0.0;
  for (double s : samples) sum += s * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// A one-pole-pair low-pass (two cascaded one-pole sections at `cutoff` Hz),
// enough to keep interaural timing to the band below it.
inline std::vector<double> low_passed(const std::vector<double>& samples, double cutoff, double rate) {
  const double a = std::exp(-2.0 * std::numbers::pi * cutoff / rate);
  std::vector<double> out(samples);
  for (int pass = 0; pass < 2; ++pass) {
    double state = 0.0;
    for (double& s : out) {
      state = (1.0 - a) * s + a * state;
      s = state;
    }
  }
  return out;
}

// The lag in samples (within +-max_lag) at which `later` best matches
// `earlier` by cross-correlation: positive when `later` lags behind.
inline int best_lag(const std::vector<double>& earlier, const std::vector<double>& later, int max_lag) {
  int best = 0;
  double best_value = -1e300;
  const auto n = static_cast<int>(std::min(earlier.size(), later.size()));
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double sum = 0.0;
    for (int i = std::max(0, -lag); i < n && i + lag < n; ++i)
      sum += earlier[static_cast<std::size_t>(i)] * later[static_cast<std::size_t>(i + lag)];
    if (sum > best_value) {
      best_value = sum;
      best = lag;
    }
  }
  return best;
}

}  // namespace qiro::testing
