// The engine on a real PortAudio stream: ALSA's default device is pointed at
// the null device through a file plugin, so what the callback plays is
// captured in a file.
#include "core/native_spatial_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/base/logging.h"
#include "engine_stream_tone.h"
#include "support/alsa_file_device.h"

namespace qiro {
namespace {

// Must exist before PortAudio initialises.
const auto& kAlsaFile = testing::alsa_file_device();

TEST(NativeSpatialAudioEngineStream, SourceOnTheRightIsFiftyTimesLouderInTheRightEar) {
  log::ScopedLogCapture capture;
  NativeSpatialAudioEngine engine;
  ASSERT_TRUE(engine.audio_available()) << ::testing::PrintToString(capture.messages());
  EXPECT_TRUE(capture.contains(log::Level::Info, "Audio device found: default"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Audio output verified and ready"));
  const int rate = engine.sample_rate();  // the device's default rate, whatever it is

  constexpr std::size_t kFrames = 10000;
  std::vector<double> ramp(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) ramp[i] = 0.5 * static_cast<double>(i + 1) / kFrames;
  engine.load_sources({{"ramp", AudioBuffer::make_1d(ramp), Value::position(2, 0, 0), Value("id")}});

  engine.play();
  ASSERT_TRUE(engine.is_playing());
  const double enough = static_cast<double>(kFrames + 4 * engine.buffer_size()) / rate;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine.get_current_time() < enough && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  engine.stop();

  // Silence surrounds the scene (device priming, the end of the layer).
  const std::vector<float> samples = kAlsaFile.captured_samples();
  std::vector<std::pair<float, float>> sounding;
  for (std::size_t f = 0; f + 1 < samples.size(); f += 2) {
    if (samples[f] != 0.0f || samples[f + 1] != 0.0f) sounding.emplace_back(samples[f], samples[f + 1]);
  }
  ASSERT_EQ(sounding.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    const auto [left, right] = sounding[i];
    ASSERT_EQ(right, static_cast<float>(ramp[i] * 0.5)) << i;
    ASSERT_NEAR(right / left, 50.0, 50.0 * 1e-6) << i;
  }
}

TEST(NativeSpatialAudioEngineStream, A48kToneKeepsItsPitchOnACdRateDevice) {
  const testing::CapturedTone tone = testing::play_tone_through_device(kAlsaFile, 48000);
  EXPECT_EQ(tone.device_rate, 44100);
  EXPECT_DOUBLE_EQ(tone.reported_duration, 1.0);
  ASSERT_TRUE(tone.frequency);
  EXPECT_NEAR(*tone.frequency, 1000.0, 0.5);
  EXPECT_NEAR(static_cast<double>(tone.sounding_frames), 44100.0, 2.0);
}

// The paused stream is already stopped: stopping it again must not count as
// a failure.
TEST(NativeSpatialAudioEngineStream, StopAfterPauseClosesThePausedStreamWithoutError) {
  NativeSpatialAudioEngine engine;
  ASSERT_TRUE(engine.audio_available());
  engine.load_sources(
      {{"s", AudioBuffer::make_1d(std::vector<double>(1 << 20, 0.1)), Value::position(0, 0, 1), Value("id")}});
  engine.play();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine.get_current_time() == 0.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  engine.pause();
  ASSERT_TRUE(engine.has_output_stream());
  log::ScopedLogCapture capture;
  engine.stop();
  EXPECT_FALSE(engine.has_output_stream());
  EXPECT_EQ(engine.layer_current_sample("s"), 0u);
  EXPECT_EQ(engine.get_current_time(), 0.0);
  for (const auto& record : capture.records()) EXPECT_LT(record.level, log::Level::Error) << record.message;
  EXPECT_TRUE(capture.contains(log::Level::Info, "Stopped spatial audio playback"));
}

// The callback runs flat out on the null device while the scene is replaced
// and the listener moves: replaced tables and their samples must only be
// freed once the callback has let go of them (the sanitizer build checks).
TEST(NativeSpatialAudioEngineStream, SceneAndPoseChangeSafelyWhilePlaying) {
  NativeSpatialAudioEngine engine;
  ASSERT_TRUE(engine.audio_available());
  log::ScopedLogCapture capture;
  for (int round = 0; round < 300; ++round) {
    std::vector<SpatialSourceData> scene;
    scene.reserve(8);
    for (int i = 0; i < 8; ++i) {
      scene.push_back({"s" + std::to_string(i), AudioBuffer::make_1d(std::vector<double>(4096, 0.01 * i)),
                       Value::position(i, round % 5, -i), Value(i)});
    }
    engine.load_sources(scene);
    if (round == 0) engine.play();
    engine.update_listener_position(0.01 * round, 0, 0);
    engine.update_listener_rotation(round, -round);
    if (round % 50 == 25) engine.pause();
    if (round % 50 == 30) engine.play();
  }
  EXPECT_TRUE(engine.is_playing());
  // The stream may not have called back yet when the loop ends this quickly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine.get_current_time() == 0.0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(engine.get_current_time(), 0.0);
  engine.stop();
  EXPECT_FALSE(capture.contains(log::Level::Error, "Audio callback error"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Stopped spatial audio playback"));
}

}  // namespace
}  // namespace qiro
