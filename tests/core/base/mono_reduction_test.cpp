/*
 * Tests reducing interleaved multichannel audio to mono by averaging each frame's channels,
 * through the raw-pointer form, the whole-buffer form for 64-bit and 32-bit storage, and the
 * ranged form on a slice. Results are compared by bit pattern, so a -0.0 sample must stay -0.0.
 */
#include "core/base/mono_reduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace qiro {
namespace {

// Bit patterns, so that -0.0 and 0.0 differ.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // memcmp compares the raw bytes, where EXPECT_EQ on doubles would take -0.0 and 0.0 as equal.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct ReductionCase {
  const char* name;
  std::vector<double> interleaved;
  std::size_t channels;
  std::vector<double> mono;
};

class AverageChannels : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(AverageChannels, GivesTheMonoSignal) {
  const ReductionCase& c = GetParam();
  // For FourChannelsAveraged, 8 samples over 4 channels give 2 frames.
  const std::size_t frames = c.interleaved.size() / c.channels;

  std::vector<double> from_doubles(frames);
  // The output must have room for one value per frame.
  average_channels_to_mono(c.interleaved.data(), frames, c.channels, from_doubles.data());
  EXPECT_TRUE(same_bits(from_doubles, c.mono));

  // The whole-buffer form, from 64-bit and from 32-bit storage (every value
  // of the table is exact in both).
  const AudioBufferPtr f64 = reduce_to_mono(AudioBuffer::make(c.interleaved, c.channels));
  EXPECT_TRUE(same_bits(f64->to_double(), c.mono));
  const AudioBufferPtr f32 =
      reduce_to_mono(AudioBuffer::make(std::vector<float>(c.interleaved.begin(), c.interleaved.end()), c.channels));
  EXPECT_TRUE(same_bits(f32->to_double(), c.mono));
  EXPECT_EQ(f32->channels(), 1u);
  EXPECT_EQ(f32->frames(), frames);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AverageChannels,
    ::testing::Values(ReductionCase{"OneChannelAsItIs", {0.5, -0.25, -0.0, 1.0}, 1, {0.5, -0.25, -0.0, 1.0}},
                      ReductionCase{"IdenticalChannelsKeepTheirSamples",
                                    {0.375, 0.375, -0.75, -0.75, -0.0, -0.0, 0x1p-30, 0x1p-30},
                                    2,
                                    {0.375, -0.75, -0.0, 0x1p-30}},
                      ReductionCase{"LeftOnlyAtHalfLevel", {0.75, 0.0, -0.375, 0.0}, 2, {0.375, -0.1875}},
                      ReductionCase{"RightOnlyAtHalfLevel", {0.0, 0.75, 0.0, -0.375}, 2, {0.375, -0.1875}},
                      ReductionCase{"OppositePhaseCancels", {0.5, -0.5, -0.25, 0.25}, 2, {0.0, 0.0}},
                      ReductionCase{
                          "FourChannelsAveraged", {1.0, 0.5, 0.25, 0.25, -1.0, 0.0, 0.0, 0.0}, 4, {0.5, -0.25}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReduceToMono, OneChannelBuffersAreSharedNotCopied) {
  const AudioBufferPtr one_dimensional = AudioBuffer::make_1d({0.1, 0.2});
  const AudioBufferPtr column = AudioBuffer::make(std::vector<float>{0.1f, 0.2f}, 1);
  // A buffer with one channel comes back as the same pointer.
  EXPECT_EQ(reduce_to_mono(one_dimensional), one_dimensional);
  EXPECT_EQ(reduce_to_mono(column), column);

  const AudioBufferPtr stereo = reduce_to_mono(AudioBuffer::make(std::vector<double>{0.2, 0.4}, 2));
  // Reducing two channels yields a one-dimensional buffer of 64-bit samples.
  EXPECT_TRUE(stereo->is_one_dimensional());
  EXPECT_EQ(stereo->sample_type(), SampleType::Float64);
}

TEST(ReduceToMono, RangeOfASliceStartsAtTheSlicesOwnFrames) {
  // Frames (0, 10), (1, 11), ..., (5, 15); the slice holds frames 2 to 4.
  std::vector<float> interleaved;
  for (int f = 0; f < 6; ++f) {
    interleaved.push_back(static_cast<float>(f));
    interleaved.push_back(static_cast<float>(f + 10));
  }
  // slice(2, 5) keeps frames 2, 3 and 4, so the slice is three frames long.
  const AudioBufferPtr slice = AudioBuffer::make(std::move(interleaved), 2)->slice(2, 5);
  std::vector<double> mono(2);
  // Start 1 and count 2 are counted within the slice, giving original frames 3 and 4: (3 + 13) / 2
  // = 8 and (4 + 14) / 2 = 9.
  reduce_to_mono(*slice, 1, 2, mono.data());
  EXPECT_EQ(mono, (std::vector<double>{8.0, 9.0}));
  // Start 2 plus count 2 reaches past the slice's three frames, so it throws.
  EXPECT_THROW(reduce_to_mono(*slice, 2, 2, mono.data()), std::out_of_range);
}

}  // namespace
}  // namespace qiro
