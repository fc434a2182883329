// The engine on a real PortAudio stream into an ALSA file device pinned to
// 48 kHz: a file recorded at 44.1 kHz keeps its pitch and its length.
#include <gtest/gtest.h>

#include "core/native_spatial_player.h"
#include "engine_stream_tone.h"
#include "support/alsa_file_device.h"

namespace qiro {
namespace {

// Must exist before PortAudio initialises.
const auto& kAlsaFile = testing::alsa_file_device(48000);

TEST(NativeSpatialAudioEnginePinnedRateStream, ACdRateToneKeepsItsPitchOnA48kDevice) {
  const testing::CapturedTone tone = testing::play_tone_through_device(kAlsaFile, 44100);
  EXPECT_EQ(tone.device_rate, 48000);
  EXPECT_DOUBLE_EQ(tone.reported_duration, 1.0);
  ASSERT_TRUE(tone.frequency);
  EXPECT_NEAR(*tone.frequency, 1000.0, 0.5);
  EXPECT_NEAR(static_cast<double>(tone.sounding_frames), 48000.0, 2.0);
}

}  // namespace
}  // namespace qiro
