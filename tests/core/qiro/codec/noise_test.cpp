#include "core/qiro/codec/noise.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qiro::codec {
namespace {

TEST(NormalNoise, SameSeedRepeatsAndStreamsContinue) {
  EXPECT_EQ(standard_normal(3, 500), standard_normal(3, 500));
  EXPECT_NE(standard_normal(3, 10), standard_normal(4, 10));
  NormalNoise stream(9);
  const auto first = stream.draw(5);
  const auto second = stream.draw(5);
  const auto whole = standard_normal(9, 10);
  EXPECT_EQ(std::vector<double>(whole.begin(), whole.begin() + 5), first);
  EXPECT_EQ(std::vector<double>(whole.begin() + 5, whole.end()), second);
}

// Pins the sequence so that a change of generator or method is noticed:
// stored tails and filters depend on these exact numbers.
TEST(NormalNoise, GoldenValuesOfSeedZero) {
  const auto values = standard_normal(0, 3);
  EXPECT_DOUBLE_EQ(values[0], -0.48132337199836744);
  EXPECT_DOUBLE_EQ(values[1], 0.10191855551453786);
  EXPECT_DOUBLE_EQ(values[2], 0.064987953338865465);
}

TEST(NormalNoise, HasZeroMeanAndUnitVariance) {
  const auto values = standard_normal(42, 200000);
  double sum = 0.0;
  double squares = 0.0;
  for (double v : values) {
    sum += v;
    squares += v * v;
  }
  const double mean = sum / values.size();
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(squares / values.size() - mean * mean, 1.0, 0.01);
}

}  // namespace
}  // namespace qiro::codec
