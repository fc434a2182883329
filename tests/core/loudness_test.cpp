#include "core/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qiro {
namespace {

// `seconds` of a 997 Hz sine of `amplitude` in channel `channel` of
// `channels`, the others silent, interleaved.
std::vector<float> sine_in_channel(int channels, int channel, double amplitude, double seconds, int rate) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> samples(frames * static_cast<std::size_t>(channels), 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] =
        static_cast<float>(amplitude * std::sin(2.0 * M_PI * 997.0 * static_cast<double>(f) / rate));
  }
  return samples;
}

struct CalibrationCase {
  const char* name;
  int channel;  // of the 7.1.4 layout's twelve
  double lufs;
};
void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class Calibration : public ::testing::TestWithParam<CalibrationCase> {};

// BS.1770's calibration: a 997 Hz sine at -20 dBFS in one front channel
// reads -23.0 LUFS; a side channel counts 1.41 (+1.5 dB); back and height
// channels count 1.0, past libebur128's default map of six channels; the
// LFE channel does not count.
TEST_P(Calibration, SineAtMinus20DbfsInOneChannel) {
  const CalibrationCase& c = GetParam();
  // FL FR FC LFE BL BR SL SR TFL TFR TBL TBR, as the 7.1.4 render weighs them.
  const std::vector<double> weights{bs1770_channel_weight(-30, 0),   bs1770_channel_weight(30, 0),
                                    bs1770_channel_weight(0, 0),     0.0,
                                    bs1770_channel_weight(-135, 0),  bs1770_channel_weight(135, 0),
                                    bs1770_channel_weight(-90, 0),   bs1770_channel_weight(90, 0),
                                    bs1770_channel_weight(-45, 30),  bs1770_channel_weight(45, 30),
                                    bs1770_channel_weight(-135, 30), bs1770_channel_weight(135, 30)};
  LoudnessMeter meter(weights, 48000);
  const std::vector<float> samples = sine_in_channel(12, c.channel, 0.1, 5.0, 48000);
  meter.add(samples.data(), samples.size() / 12);
  if (std::isinf(c.lufs)) {
    EXPECT_TRUE(std::isinf(meter.integrated_lufs()));
  } else {
    EXPECT_NEAR(meter.integrated_lufs(), c.lufs, 0.05);
    EXPECT_NEAR(20 * std::log10(meter.true_peak()), -20.0, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(SevenOneFour, Calibration,
                         ::testing::Values(CalibrationCase{"FrontLeft", 0, -23.0}, CalibrationCase{"Centre", 2, -23.0},
                                           CalibrationCase{"SideRight", 7, -23.0 + 10 * std::log10(1.41)},
                                           CalibrationCase{"BackLeft", 4, -23.0},
                                           CalibrationCase{"TopBackRight", 11, -23.0},
                                           CalibrationCase{"Lfe", 3, -INFINITY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoudnessGain, ReachesTheTargetOrStopsAtTheCeiling) {
  const LoudnessGain free = loudness_gain(-30.0, std::pow(10.0, -20.0 / 20), -23.0);
  EXPECT_NEAR(20 * std::log10(free.gain), 7.0, 1e-12);
  EXPECT_NEAR(free.loudness_lufs, -23.0, 1e-12);
  EXPECT_NEAR(free.true_peak_dbtp, -13.0, 1e-12);
  EXPECT_FALSE(free.limited);
  // 14 dB would put the peak at +11 dBTP: held at -1 dBTP, 2 dB of gain.
  const LoudnessGain held = loudness_gain(-30.0, std::pow(10.0, -3.0 / 20), -16.0);
  EXPECT_TRUE(held.limited);
  EXPECT_NEAR(20 * std::log10(held.gain), 2.0, 1e-12);
  EXPECT_NEAR(held.loudness_lufs, -28.0, 1e-12);
  EXPECT_NEAR(held.true_peak_dbtp, -1.0, 1e-12);
  EXPECT_EQ(loudness_gain(-INFINITY, 0.0, -23.0).gain, 1.0);  // silence stays as it is
}

TEST(LoudnessChoice, Names) {
  EXPECT_EQ(loudness_choice_names(), (std::vector<std::string>{"off", "even", "-23", "-16", "-14"}));
  EXPECT_EQ(parse_loudness_choice("even")->kind, LoudnessChoice::Kind::EvenOut);
  EXPECT_EQ(parse_loudness_choice("-16")->target_lufs, -16.0);
  EXPECT_FALSE(parse_loudness_choice("-18"));
}

}  // namespace
}  // namespace qiro
