/*
 * Tests the convolution routines against each other and against hand-computed results. Full
 * convolution is checked by direct and FFT methods, along with windows cut from it, mixes of
 * several inputs through a kernel matrix, and the streaming BlockConvolver fed block by block.
 * Direct convolution serves as the reference. FFT and streamed results pass when they stay within
 * a tolerance scaled by the reference's peak. Random data comes from standard_normal or
 * NormalNoise with fixed seeds, so every run sees the same values.
 */
#include "core/qiro/codec/convolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/qiro/codec/noise.h"

namespace qiro::codec {
namespace {

// Largest absolute value, or 0 for an empty vector.
double peak(const std::vector<double>& v) {
  double p = 0.0;
  for (double x : v) p = std::max(p, std::abs(x));
  return p;
}

double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
  // A size mismatch is recorded as a failure, and the comparison then covers only the shared
  // prefix.
  EXPECT_EQ(a.size(), b.size());
  double d = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

TEST(Convolution, SmallExampleByBothMethods) {
  const std::vector<double> signal{1.0, 2.0, 3.0};
  const std::vector<double> kernel{0.0, 1.0, 0.5};
  // Full length is 3 + 3 - 1 = 5. For example, out[2] = 1*0.5 + 2*1.0 + 3*0.0 = 2.5 and out[3] =
  // 2*0.5 + 3*1.0 = 4.0.
  const std::vector<double> expected{0.0, 1.0, 2.5, 4.0, 1.5};
  for (auto method : {ConvolutionMethod::Direct, ConvolutionMethod::Fft, ConvolutionMethod::Auto}) {
    const auto out = convolve(signal, kernel, method);
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-12) << i;
  }
}

TEST(Convolution, EmptyOperandsGiveEmptyResult) {
  const std::vector<double> some{1.0, 2.0};
  // Either empty operand gives an empty result.
  EXPECT_TRUE(convolve({}, some).empty());
  EXPECT_TRUE(convolve(some, {}).empty());
}

struct Lengths {
  std::size_t signal;
  std::size_t kernel;
};

class ConvolutionAgreement : public ::testing::TestWithParam<Lengths> {};

TEST_P(ConvolutionAgreement, FftMatchesDirectFullAndWindowed) {
  const auto [n, k] = GetParam();
  const auto signal = standard_normal(1, n);
  const auto kernel = standard_normal(2, k);
  const auto direct = convolve(signal, kernel, ConvolutionMethod::Direct);
  const auto fast = convolve(signal, kernel, ConvolutionMethod::Fft);
  ASSERT_EQ(direct.size(), n + k - 1);
  // The FFT result must stay within 1e-9 of the direct one relative to its peak, which allows
  // rounding error at any signal level.
  EXPECT_LT(max_difference(direct, fast), 1e-9 * peak(direct));

  // The same-length window centred on the kernel, as the reverberation uses it.
  const std::size_t start = (k - 1) / 2;
  // Starting at (k - 1) / 2 centres the window on the kernel: for k = 5 it skips 2 samples and
  // keeps n, as many as the signal has.
  const auto window = convolve_window(signal, kernel, start, n, ConvolutionMethod::Fft);
  const std::vector<double> expected(direct.begin() + static_cast<std::ptrdiff_t>(start),
                                     direct.begin() + static_cast<std::ptrdiff_t>(start + n));
  EXPECT_LT(max_difference(expected, window), 1e-9 * peak(direct));
}

// Lengths cover single samples, kernels both shorter and longer than the signal, powers of two and
// their neighbours, and a 65536-tap kernel.
INSTANTIATE_TEST_SUITE_P(Lengths, ConvolutionAgreement,
                         ::testing::Values(Lengths{1, 1}, Lengths{1, 9}, Lengths{9, 1}, Lengths{17, 5}, Lengths{64, 64},
                                           Lengths{65, 300}, Lengths{1000, 256}, Lengths{1024, 1024},
                                           Lengths{300, 4097}, Lengths{4096, 65536}, Lengths{50001, 2048}),
                         [](const auto& info) {
                           return "Signal" + std::to_string(info.param.signal) + "Kernel" +
                                  std::to_string(info.param.kernel);
                         });

TEST(Convolution, WindowPastTheEndIsZeroFilled) {
  const std::vector<double> signal{1.0, 1.0};
  const std::vector<double> kernel{1.0, 1.0};
  for (auto method : {ConvolutionMethod::Direct, ConvolutionMethod::Fft}) {
    // The full convolution of {1,1} with {1,1} is {1,2,1}. A window starting at 2 with length 4
    // takes the final 1 and pads three zeros.
    const auto out = convolve_window(signal, kernel, 2, 4, method);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NEAR(out[0], 1.0, 1e-12);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[3], 0.0);
  }
}

TEST(Convolution, MixSumsEveryPathOfEachOutput) {
  const auto a = standard_normal(3, 3000);
  const auto b = standard_normal(4, 2000);
  const auto h00 = standard_normal(5, 256);
  const auto h01 = standard_normal(6, 100);
  const auto h11 = standard_normal(7, 256);
  const std::vector<std::span<const double>> inputs{a, b};
  // Output 1 has no path from input 0.
  const KernelMatrix kernels{{h00, h01}, {{}, h11}};
  const auto conv_a0 = convolve(a, h00, ConvolutionMethod::Direct);
  const auto conv_b0 = convolve(b, h01, ConvolutionMethod::Direct);
  const auto conv_b1 = convolve(b, h11, ConvolutionMethod::Direct);
  for (auto method : {ConvolutionMethod::Direct, ConvolutionMethod::Fft}) {
    const auto out = convolve_mix_window(inputs, kernels, 0, 3000, method);
    ASSERT_EQ(out.size(), 2u);
    // b is 2000 samples, so its convolutions end before 3000, and the expected values fall back to
    // zero past their length. Every seventh sample is checked.
    for (std::size_t t = 0; t < 3000; t += 7) {
      const double expected0 = conv_a0[t] + (t < conv_b0.size() ? conv_b0[t] : 0.0);
      const double expected1 = t < conv_b1.size() ? conv_b1[t] : 0.0;
      EXPECT_NEAR(out[0][t], expected0, 1e-9);
      EXPECT_NEAR(out[1][t], expected1, 1e-9);
    }
  }
}

// The streamed bank against the whole-signal bank, block by block.
struct StreamCase {
  const char* name;
  std::size_t block;
};

class BlockConvolverStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BlockConvolverStreams, GivesTheWholeConvolutionBlockByBlock) {
  const StreamCase c = GetParam();
  NormalNoise noise(3);
  // Three inputs, two outputs: kernels of several lengths, one path missing, input 2 silent for a while.
  const std::vector<std::vector<double>> signals{noise.draw(1500), noise.draw(1500), noise.draw(1500)};
  // Kernels of 300, 1, 129 and 64 taps; the one-tap kernel acts as a plain gain.
  const std::vector<std::vector<double>> taps{noise.draw(300), noise.draw(1), noise.draw(129), noise.draw(64)};
  // Output 1's row has two entries: input 0 through taps[3] and an empty kernel for input 1.
  const KernelMatrix kernels{{taps[0], taps[1], taps[2]}, {taps[3], {}}};
  std::vector<std::span<const double>> whole(signals.begin(), signals.end());
  // The reference is the whole-signal mix, windowed to the stream's 1500 samples, using the
  // default method.
  const auto expected = convolve_mix_window(whole, kernels, 0, 1500);

  BlockConvolver convolver(3, kernels, c.block);
  std::vector<std::vector<double>> got(2);
  std::vector<double> left(c.block);
  std::vector<double> right(c.block);
  for (std::size_t start = 0; start < 1500; start += c.block) {
    // Each block is zero-padded past sample 1500, so the last, partial block still supplies
    // full-size inputs.
    std::vector<std::vector<double>> blocks(3, std::vector<double>(c.block, 0.0));
    const double* inputs[3];
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t t = 0; t < c.block && start + t < 1500; ++t) blocks[i][t] = signals[i][start + t];
      inputs[i] = blocks[i].data();
    }
    // A null input is silence: input 2 is silent here, and given as null.
    const bool silent = std::all_of(blocks[2].begin(), blocks[2].end(), [](double v) { return v == 0.0; });
    // A null pointer stands for a block of silence on that input.
    if (silent) inputs[2] = nullptr;
    double* outputs[2] = {left.data(), right.data()};
    convolver.process(inputs, outputs);
    // Only samples inside the stream are kept; output computed for the padding is dropped.
    for (std::size_t t = 0; t < c.block && start + t < 1500; ++t) {
      got[0].push_back(left[t]);
      got[1].push_back(right[t]);
    }
  }
  // The tolerance is 1e-11 relative to each output's peak.
  for (std::size_t o = 0; o < 2; ++o) EXPECT_LT(max_difference(got[o], expected[o]), 1e-11 * peak(expected[o])) << o;
}

// Block sizes are 1; 100, shorter than the 300-tap kernel; 1024; the size efficient_block_size
// picks for 300 taps; and 2000, which covers the stream in one call.
INSTANTIATE_TEST_SUITE_P(BlockSizes, BlockConvolverStreams,
                         ::testing::Values(StreamCase{"OneSample", 1}, StreamCase{"ShorterThanTheKernel", 100},
                                           StreamCase{"PowerOfTwo", 1024},
                                           StreamCase{"Efficient", BlockConvolver::efficient_block_size(300)},
                                           StreamCase{"LongerThanTheStream", 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockConvolver, ResetStartsANewStream) {
  const std::vector<double> kernel{1.0, 0.5, 0.25};
  // A three-tap kernel with block size 2 leaves its last tap, 0.25, for the next block.
  BlockConvolver convolver(1, KernelMatrix{{kernel}}, 2);
  const std::vector<double> impulse{1.0, 0.0};
  const std::vector<double> silence{0.0, 0.0};
  std::vector<double> out(2);
  const double* in[1] = {impulse.data()};
  double* outs[1] = {out.data()};
  convolver.process(in, outs);
  // The first block holds 1.0 and 0.5, and the 0.25 is still pending when reset() runs.
  EXPECT_EQ(out, (std::vector<double>{1.0, 0.5}));
  convolver.reset();
  in[0] = silence.data();
  convolver.process(in, outs);
  EXPECT_NEAR(out[0], 0.0, 1e-15) << "the tail of the impulse was kept";
  // A block size of zero and an input count of zero are both rejected with std::invalid_argument.
  EXPECT_THROW(BlockConvolver(1, KernelMatrix{{kernel}}, 0), std::invalid_argument);
  EXPECT_THROW(BlockConvolver(0, KernelMatrix{{kernel}}, 4), std::invalid_argument);
}

}  // namespace
}  // namespace qiro::codec
