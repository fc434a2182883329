/*
 * Tests resampling and time stretching of audio buffers. resampled_length gives the output frame
 * count, rounded to the nearest frame. resample_buffer must produce exactly that many frames, keep
 * the buffer's layout and sample type, and keep a sine's level. For long inputs it must equal a
 * single soxr_oneshot call with HQ quality on interleaved float64. stretch_buffer must hit the
 * requested frame count exactly and keep level, layout and type, and it refuses empty input.
 */
#include <gtest/gtest.h>

#include <soxr.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "integration/audio_fixtures.h"
#include "integration/resampling.h"
#include "integration/time_stretching.h"

namespace qiro {
namespace {

// Leaves out skip samples at each end, where the converter's edge effects sit, and divides only by
// the samples kept. For example, 10 samples with skip 2 average indices 2 to 7, which is 6 values.
double rms(const std::vector<double>& samples, std::size_t skip = 0) {
  double sum = 0.0;
  for (std::size_t i = skip; i < samples.size() - skip; ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<double>(samples.size() - 2 * skip));
}

struct LengthCase {
  std::size_t frames;
  int from;
  int to;
  std::size_t expected;
};

TEST(ResampledLength, IsTheExactLengthRoundedToTheNearestFrame) {
  // Every case is frames * to / from rounded to the nearest frame, so zero input frames give zero
  // output frames.
  const LengthCase cases[] = {
      {441000, 44100, 48000, 480000},  // 10 s
      {44101, 44100, 48000, 48001},    // 48001.088...
      {11, 44100, 48000, 12},          // 11.97
      {7, 48000, 44100, 6},            // 6.43
      {1000, 48000, 44100, 919},       // 918.75
      {0, 44100, 48000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resampled_length(c.frames, c.from, c.to), c.expected) << c.frames << " at " << c.from << " -> " << c.to;
  }
}

TEST(Resampler, ProducesTheRoundedLengthAndKeepsLevelLayoutAndType) {
  const auto mono = AudioBuffer::make_1d(testing::sine_samples(44101, 1, 44100, 1000.0));
  const auto resampled = resample_buffer(*mono, 44100, 48000);
  EXPECT_EQ(resampled->frames(), 48001u);
  EXPECT_TRUE(resampled->is_one_dimensional());
  EXPECT_EQ(resampled->sample_type(), SampleType::Float64);
  // 0.5/√2 is the RMS of a sine with peak 0.5; 2000 samples are skipped at each end.
  EXPECT_NEAR(rms(resampled->to_double(), 2000), 0.5 / std::sqrt(2.0), 0.005);

  // 4410 interleaved stereo frames at 44100 Hz is 0.1 s, which becomes 9600 frames at 96000 Hz;
  // frame 4800 is the middle.
  std::vector<float> interleaved(2 * 4410);
  for (std::size_t f = 0; f < 4410; ++f) {
    interleaved[2 * f] = 0.25f;
    interleaved[2 * f + 1] = -0.5f;
  }
  const auto stereo = resample_buffer(*AudioBuffer::make(interleaved, 2), 44100, 96000);
  EXPECT_EQ(stereo->shape_text(), "(9600, 2)");
  EXPECT_EQ(stereo->sample_type(), SampleType::Float32);
  // Every channel converted alike: a constant stays that constant away from the edges.
  EXPECT_NEAR(stereo->sample(4800, 0), 0.25, 1e-4);
  EXPECT_NEAR(stereo->sample(4800, 1), -0.5, 1e-4);
}

// Long inputs go through the resampler in blocks; their samples must stay
// those of one call over the whole input.
TEST(Resampler, LongInputsGiveTheSamplesOfOneResamplerCall) {
  struct Case {
    int from;
    int to;
    std::size_t frames;
    std::size_t channels;
  };
  // A fixed seed makes the noise, and so the reference output, the same on every run.
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (const Case c : {Case{44100, 48000, 100003, 1}, Case{22050, 32000, 65536, 2}, Case{96000, 44100, 200001, 2},
                       Case{8000, 48000, 70001, 1}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    std::vector<double> samples(c.frames * c.channels);
    for (double& s : samples) s = noise(random);
    const std::size_t out_frames = resampled_length(c.frames, c.from, c.to);
    std::vector<double> expected(out_frames * c.channels);
    // The reference is one soxr_oneshot call over the whole input, with interleaved float64 in and
    // out and HQ quality. A null return means the call succeeded.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t produced = 0;
    ASSERT_EQ(soxr_oneshot(c.from, c.to, static_cast<unsigned>(c.channels), samples.data(), c.frames, nullptr,
                           expected.data(), out_frames, &produced, &io, &quality, nullptr),
              nullptr);

    const auto resampled = resample_buffer(*AudioBuffer::make(std::move(samples), c.channels), c.from, c.to);
    // Exact equality, not a tolerance: processing in blocks must not change a single sample.
    EXPECT_TRUE(resampled->to_double() == expected);
  }
}

TEST(Resampler, RejectsRatesThatAreNotPositive) {
  const auto audio = AudioBuffer::make_1d({0.0, 0.1});
  // A sample rate of zero is rejected with invalid_argument instead of being resampled.
  EXPECT_THROW(resample_buffer(*audio, 0, 48000), std::invalid_argument);
}

TEST(TimeStretcher, MakesExactlyTheTargetLengthAtASteadyLevel) {
  const auto mono = AudioBuffer::make_1d(testing::sine_samples(14400, 1, 48000, 440.0));
  const auto stretched = stretch_buffer(*mono, 48000, 24000);  // 0.3 s -> 0.5 s, factor 1.67
  EXPECT_EQ(stretched->frames(), 24000u);
  EXPECT_TRUE(stretched->is_one_dimensional());
  // The level check skips 4000 samples at each end and allows 0.05, looser than the resampler
  // check.
  EXPECT_NEAR(rms(stretched->to_double(), 4000), 0.5 / std::sqrt(2.0), 0.05);

  std::vector<float> stereo(2 * 9000, 0.1f);
  // Shrinking also works: 9000 stereo frames become exactly 7001, still float32 and still two
  // columns.
  const auto shrunk = stretch_buffer(*AudioBuffer::make(stereo, 2), 44100, 7001);
  EXPECT_EQ(shrunk->shape_text(), "(7001, 2)");
  EXPECT_EQ(shrunk->sample_type(), SampleType::Float32);
}

TEST(TimeStretcher, RefusesEmptyAudio) {
  const auto empty = AudioBuffer::make_1d({});
  EXPECT_THROW(stretch_buffer(*empty, 48000, 100), std::invalid_argument);
}

}  // namespace
}  // namespace qiro
