// The block convolver's process() allocates nothing and frees nothing, so a
// real-time callback may run it.

#include <gtest/gtest.h>

#include <vector>

#include "core/qiro/codec/convolution.h"
#include "core/qiro/codec/noise.h"
#include "support/allocation_counter.h"

namespace qiro::codec {
namespace {

TEST(BlockConvolverRealTime, ProcessAllocatesNothing) {
  NormalNoise noise(9);
  const std::vector<double> kernel_a = noise.draw(558);
  const std::vector<double> kernel_b = noise.draw(558);
  // Two inputs and two outputs, with the two 558-tap kernels crossed between the paths, processed
  // in blocks of 1024 samples.
  BlockConvolver convolver(2, KernelMatrix{{kernel_a, kernel_b}, {kernel_b, kernel_a}}, 1024);
  const std::vector<double> first = noise.draw(1024);
  const std::vector<double> second = noise.draw(1024);
  std::vector<double> left(1024);
  std::vector<double> right(1024);
  const double* inputs[2] = {first.data(), second.data()};
  double* outputs[2] = {left.data(), right.data()};
  // Counts are zeroed after all setup, so only what happens inside the scope around process() is
  // counted.
  testing::reset_allocation_counts();
  {
    testing::CountingScope counting;
    // Four blocks in a row, so later calls that carry state from earlier blocks are measured too.
    for (int block = 0; block < 4; ++block) convolver.process(inputs, outputs);
  }
  EXPECT_EQ(testing::counted_allocations(), 0);
  EXPECT_EQ(testing::counted_frees(), 0);
}

}  // namespace
}  // namespace qiro::codec
