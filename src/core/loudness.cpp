/*
 * Measures integrated loudness and true peak with libebur128 and works out the gain to a target.
 * Each channel's weight is turned into a libebur128 loudspeaker position. add() copies a block and
 * measures it on a helper thread. Every later call first waits for that measurement through
 * State::settle, so only one block is ever in flight. loudness_gain() uses the two readings but
 * does not touch the meter.
 */
#include "core/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

namespace qiro {

namespace {

constexpr double kSideWeight = 1.41;

struct NamedChoice {
  const char* name;
  LoudnessChoice choice;
};
// parse_loudness_choice returns the first entry whose name matches; for example, "-16" gives
// Target at -16 LUFS.
const NamedChoice kChoices[] = {{"off", {LoudnessChoice::Kind::Off, 0.0}},
                                {"even", {LoudnessChoice::Kind::EvenOut, 0.0}},
                                {"-23", {LoudnessChoice::Kind::Target, -23.0}},
                                {"-16", {LoudnessChoice::Kind::Target, -16.0}},
                                {"-14", {LoudnessChoice::Kind::Target, -14.0}}};

}  // namespace

// Blocks are measured on a helper thread while the caller makes the next
// one: `pending` is the block being measured, from its own copy `block`.
struct LoudnessMeter::State {
  ebur128_state* meter = nullptr;
  std::vector<float> block;
  std::future<void> pending;

  // Waits for the block being measured; rethrows its failure.
  void settle() {
    // get() leaves the future invalid, so a second settle() does nothing, and a failure is
    // rethrown only once.
    if (pending.valid()) pending.get();
  }
};

std::vector<std::string> loudness_choice_names() {
  std::vector<std::string> names;
  for (const NamedChoice& c : kChoices) names.emplace_back(c.name);
  return names;
}

std::optional<LoudnessChoice> parse_loudness_choice(std::string_view name) {
  for (const NamedChoice& c : kChoices)
    if (name == c.name) return c.choice;
  return std::nullopt;
}

double bs1770_channel_weight(double azimuth_degrees, double elevation_degrees) {
  const double azimuth = std::abs(azimuth_degrees);
  // Azimuth -90 at elevation 0 gives 1.41; at elevation 30 it gives 1.0, because the test is
  // strictly below 30.
  return elevation_degrees < 30.0 && azimuth >= 60.0 && azimuth <= 120.0 ? kSideWeight : 1.0;
}

LoudnessMeter::LoudnessMeter(std::vector<double> weights, int sample_rate)
    : state_(std::make_unique<State>()), weights_(std::move(weights)) {
  state_->meter = ebur128_init(static_cast<unsigned>(weights_.size()), static_cast<unsigned long>(sample_rate),
                               EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (state_->meter == nullptr) throw std::runtime_error("Cannot start the loudness measurement");
  for (std::size_t c = 0; c < weights_.size(); ++c) {
    // libebur128 knows weights by loudspeaker position: M+090 carries 1.41,
    // M+000 carries 1.0.
    const int position = weights_[c] == 0.0 ? EBUR128_UNUSED : weights_[c] > 1.0 ? EBUR128_Mp090 : EBUR128_Mp000;
    ebur128_set_channel(state_->meter, static_cast<unsigned>(c), position);
  }
}

LoudnessMeter::~LoudnessMeter() {
  // The destructor waits rather than calling get(), so it never throws. The helper thread must
  // finish before the meter is destroyed.
  if (state_->pending.valid()) state_->pending.wait();
  ebur128_destroy(&state_->meter);
}

void LoudnessMeter::add(const float* interleaved, std::size_t frames) {
  if (frames == 0) return;
  // The helper thread reads `block`, so the previous measurement must end before `block` is
  // overwritten.
  state_->settle();
  state_->block.assign(interleaved, interleaved + frames * weights_.size());
  state_->pending = std::async(std::launch::async, [state = state_.get(), frames] {
    if (ebur128_add_frames_float(state->meter, state->block.data(), frames) != EBUR128_SUCCESS)
      throw std::runtime_error("Cannot measure the loudness");
  });
}

double LoudnessMeter::integrated_lufs() const {
  state_->settle();
  double lufs = -HUGE_VAL;
  // A failed query reads as silence.
  if (ebur128_loudness_global(state_->meter, &lufs) != EBUR128_SUCCESS) return -HUGE_VAL;
  return lufs;
}

double LoudnessMeter::true_peak() const {
  state_->settle();
  double peak = 0.0;
  for (std::size_t c = 0; c < weights_.size(); ++c) {
    // Channels with weight 0 are left out of the meter, so they are skipped here too.
    if (weights_[c] == 0.0) continue;
    double channel = 0.0;
    if (ebur128_true_peak(state_->meter, static_cast<unsigned>(c), &channel) == EBUR128_SUCCESS)
      peak = std::max(peak, channel);
  }
  return peak;
}

LoudnessGain loudness_gain(double measured_lufs, double true_peak, double target_lufs, double ceiling_dbtp) {
  LoudnessGain result;
  if (!std::isfinite(measured_lufs) || true_peak <= 0.0) {
    result.loudness_lufs = measured_lufs;
    result.true_peak_dbtp = true_peak > 0.0 ? 20 * std::log10(true_peak) : -HUGE_VAL;
    return result;
  }
  double gain_db = target_lufs - measured_lufs;
  const double headroom_db = ceiling_dbtp - 20 * std::log10(true_peak);
  // Example: measured -20, target -14 asks for +6 dB. A peak of 0.5 is -6.02 dBTP, leaving 5.02 dB
  // under -1. The gain becomes 5.02 dB, reaching -14.98 LUFS at -1 dBTP.
  if (gain_db > headroom_db) {
    gain_db = headroom_db;
    result.limited = true;
  }
  result.gain = std::pow(10.0, gain_db / 20.0);
  result.loudness_lufs = measured_lufs + gain_db;
  result.true_peak_dbtp = 20 * std::log10(true_peak) + gain_db;
  return result;
}

}  // namespace qiro
