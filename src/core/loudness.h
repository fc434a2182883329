#pragma once
// Delivery loudness: integrated loudness and true peak per ITU-R BS.1770-4
// (measured by libebur128, whose true peak oversamples at least four times),
// and the gain that brings a render to a target without passing the -1 dBTP
// ceiling.
//
// Channel weights are set for every channel, never left to libebur128's
// default map (which ignores channels 7 and up): 1.0 for channels ahead, at
// the sides beyond 120 degrees and above (elevation 30 degrees or more),
// 1.41 for channels between 60 and 120 degrees on the horizon, and none for
// the LFE channel.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro {

// What the user asks of the level: nothing, the sources evened out (the
// default), or an integrated loudness in LUFS.
struct LoudnessChoice {
  enum class Kind { Off, EvenOut, Target };
  Kind kind = Kind::EvenOut;
  double target_lufs = -23.0;
};

// "off", "even", "-23", "-16", "-14" (as `qiro render --loudness` takes them).
std::vector<std::string> loudness_choice_names();
std::optional<LoudnessChoice> parse_loudness_choice(std::string_view name);

inline constexpr double kTruePeakCeilingDbtp = -1.0;

// The BS.1770-4 weight of a channel at (azimuth, elevation) in degrees.
double bs1770_channel_weight(double azimuth_degrees, double elevation_degrees);

class LoudnessMeter {
 public:
  // One weight per channel (0 leaves a channel out; 1.0 and 1.41 are the
  // weights BS.1770-4 uses).
  LoudnessMeter(std::vector<double> weights, int sample_rate);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // `frames` interleaved frames of the meter's channels. They are copied
  // and measured on a helper thread while the caller goes on; a failure to
  // measure them is thrown by the next call.
  void add(const float* interleaved, std::size_t frames);
  // Integrated loudness, LUFS (-inf for silence).
  double integrated_lufs() const;
  // The largest true peak of the measured channels, linear.
  double true_peak() const;

 private:
  struct State;  // libebur128's
  std::unique_ptr<State> state_;
  std::vector<double> weights_;
};

struct LoudnessGain {
  double gain = 1.0;            // linear, to apply to every sample
  double loudness_lufs = 0.0;   // reached
  double true_peak_dbtp = 0.0;  // reached
  bool limited = false;         // the ceiling lowered the gain
};

// The gain from `measured_lufs` to `target_lufs`, lowered when the true peak
// would pass the ceiling. A silent signal keeps gain 1.
LoudnessGain loudness_gain(double measured_lufs, double true_peak, double target_lufs,
                           double ceiling_dbtp = kTruePeakCeilingDbtp);

}  // namespace qiro
