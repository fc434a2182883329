#pragma once
// Plays a one-second 1 kHz tone recorded at `file_rate` through a real
// PortAudio stream into the test's ALSA file device, and measures what was
// captured. Shared by the stream tests of devices at different rates (one
// device per test program).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "core/native_spatial_player.h"
#include "support/alsa_file_device.h"
#include "support/tone_analysis.h"

namespace qiro::testing {

struct CapturedTone {
  int device_rate = 0;
  double reported_duration = 0.0;
  std::optional<double> frequency;
  std::size_t sounding_frames = 0;
};

inline CapturedTone play_tone_through_device(const AlsaFileDevice& device, int file_rate) {
  NativeSpatialAudioEngine engine;
  EXPECT_TRUE(engine.audio_available());
  CapturedTone result;
  result.device_rate = engine.sample_rate();
  std::vector<double> tone(static_cast<std::size_t>(file_rate));
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / file_rate);
  SpatialSourceData record{"tone", AudioBuffer::make_1d(tone), Value::position(0, 0, 1), Value("id")};
  record.sample_rate = file_rate;
  engine.load_sources({record});
  result.reported_duration = engine.get_duration();
  engine.play();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine.get_current_time() < 1.2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  engine.stop();

  std::vector<double> left = channel_of(device.captured_samples(), 0);
  // From the first sounding sample to the last.
  const auto first = std::find_if(left.begin(), left.end(), [](double s) { return s != 0.0; });
  const auto last = std::find_if(left.rbegin(), left.rend(), [](double s) { return s != 0.0; }).base();
  if (first < last) {
    std::vector<double> sounding(first, last);
    result.sounding_frames = sounding.size();
    result.frequency = tone_frequency(sounding, result.device_rate);
  }
  return result;
}

}  // namespace qiro::testing
