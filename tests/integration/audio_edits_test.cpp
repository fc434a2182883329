/*
 * Tests the audio_edits helpers. whole_frames turns seconds into an int64 frame count, truncating
 * toward zero, and gives nullopt for results an int64 cannot hold or for infinity and NaN.
 * peak_level and sounding_range handle empty and near-silent audio. copy_frames clamps to the
 * audio and keeps its sample type. scaled, scaled_within_full_scale and with_silence throw when a
 * result would leave the sample type's range or need too much memory.
 */
#include "integration/audio_edits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace qiro::audio_edits {
namespace {

TEST(AudioEdits, WholeFramesTruncateTowardZeroAndRefuseWhatAnInt64CannotHold) {
  // 1.99999 * 1000 = 1999.99 truncates to 1999, and -0.0005 * 1000 = -0.5 truncates to 0, not -1.
  EXPECT_EQ(whole_frames(1.99999, 1000), 1999);
  EXPECT_EQ(whole_frames(-0.0005, 1000), 0);
  EXPECT_EQ(whole_frames(-1.5, 1000), -1500);
  // 1e14 * 48000 = 4.8e18 still fits under the int64 maximum of about 9.22e18.
  EXPECT_EQ(whole_frames(1e14, 48000), 4'800'000'000'000'000'000);
  EXPECT_EQ(whole_frames(2e14, 48000), std::nullopt);  // 9.6e18 frames
  EXPECT_EQ(whole_frames(-2e14, 48000), std::nullopt);
  EXPECT_EQ(whole_frames(std::numeric_limits<double>::infinity(), 48000), std::nullopt);
  EXPECT_EQ(whole_frames(std::nan(""), 48000), std::nullopt);
}

TEST(AudioEdits, EmptyAndSilentAudioHaveNothingToTrim) {
  const AudioBufferPtr empty = AudioBuffer::make_1d({});
  EXPECT_EQ(peak_level(*empty), 0.0);
  const FrameRange none = sounding_range(*empty);
  EXPECT_EQ(none.begin, 0u);
  EXPECT_EQ(none.end, 0u);
  // Six float samples in two channels are three frames. Quiet but non-zero audio keeps its whole
  // range, 0 to 3, so nothing is trimmed.
  const FrameRange quiet = sounding_range(*AudioBuffer::make(std::vector<float>(6, 0.001f), 2));
  EXPECT_EQ(quiet.begin, 0u);
  EXPECT_EQ(quiet.end, 3u);
}

TEST(AudioEdits, CopiesStayWithinTheAudioAndKeepItsForm) {
  const AudioBufferPtr audio = AudioBuffer::make(std::vector<float>{1, 2, 3, 4, 5, 6}, 2);
  // Three stereo frames; starting at frame 2 with a count of 99 clamps to the one remaining frame,
  // {5, 6}.
  const AudioBufferPtr tail = copy_frames(*audio, 2, 99);
  EXPECT_EQ(tail->to_double(), (std::vector<double>{5, 6}));
  EXPECT_EQ(tail->sample_type(), SampleType::Float32);
  // A start past the last frame gives an empty copy rather than an error.
  EXPECT_EQ(copy_frames(*audio, 5, 1)->frames(), 0u);
  // A slice shares its parent's storage: its copy starts at the slice.
  EXPECT_EQ(copy_frames(*audio->slice(1, 3), 0, 1)->to_double(), (std::vector<double>{3, 4}));
}

TEST(AudioEdits, ResultsBeyondTheSampleRangeOrMemoryThrow) {
  const AudioBufferPtr f32 = AudioBuffer::make(std::vector<float>{0.5f, 0.0f}, 1);
  // 0.5 * 1e39 is beyond float32's largest value, about 3.4e38, and 1e300 * 1e10 overflows double.
  EXPECT_THROW(scaled(*f32, 1e39), std::range_error);  // no float32 gain
  EXPECT_THROW(scaled(*AudioBuffer::make_1d({1e300}), 1e10), std::range_error);
  EXPECT_THROW(scaled_within_full_scale(*AudioBuffer::make_1d({0.5}), std::numeric_limits<double>::infinity()),
               std::range_error);
  // Silence lengths of SIZE_MAX frames or 2^62 frames cannot be allocated, so both throw
  // length_error instead of trying.
  EXPECT_THROW(with_silence(*f32, 0, std::numeric_limits<std::size_t>::max()), std::length_error);
  EXPECT_THROW(with_silence(*f32, 0, std::size_t{1} << 62), std::length_error);
}

}  // namespace
}  // namespace qiro::audio_edits
