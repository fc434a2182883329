// Preview through a real PortAudio stream: ALSA's default device is the null
// device behind a file plugin, so the played frames land in a file.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/audio_engine.h"
#include "core/state_manager.h"
#include "support/alsa_file_device.h"

namespace qiro {
namespace {

// Must exist before PortAudio initialises (first audio_output() call).
const auto& kAlsaFile = testing::alsa_file_device();

TEST(AudioEngineStream, MonoSourcePlaysOnBothChannelsAtTheSetVolume) {
  reset_state_manager_for_testing();
  AudioEngine engine;
  if (!engine.preview_available()) GTEST_SKIP() << "PortAudio could not be initialised";

  constexpr std::size_t kFrames = 5000;
  std::vector<double> samples(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) samples[f] = 0.1 + 0.8 * static_cast<double>(f) / kFrames;
  const auto audio = AudioBuffer::make_1d(samples);
  ASSERT_TRUE(engine.add_source(
      "a", ValueMap{{"audio_data", audio}, {"sample_rate", 44100}, {"channels", 1}, {"bit_depth", "PCM_16"}}));
  engine.set_source_volume("a", 0.5);
  ASSERT_TRUE(engine.start_source_preview("a"));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine.get_source("a")->current_position.load() < static_cast<std::int64_t>(kFrames) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  engine.stop_source_preview();
  EXPECT_FALSE(engine.has_preview_stream());

  const std::vector<float> played = kAlsaFile.captured_samples();
  ASSERT_GE(played.size(), 2 * kFrames);
  // The source starts the stream's first block; anything before it is silence.
  std::size_t start = 0;
  while (start < played.size() && played[start] == 0.0f) ++start;
  ASSERT_EQ(start % 2, 0u);
  ASSERT_GE(played.size(), start + 2 * kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const auto expected = static_cast<float>(samples[f] * 0.5);
    ASSERT_EQ(played[start + 2 * f], expected) << f;
    ASSERT_EQ(played[start + 2 * f + 1], expected) << f;
  }
}

}  // namespace
}  // namespace qiro
