#include "integration/level_normalization.h"

#include <gtest/gtest.h>

#include <vector>

namespace qiro {
namespace {

TEST(LevelNormalization, CountsARepeatedIdOnceAndSkipsSilenceAndMissingAudio) {
  const AudioBufferPtr quiet = AudioBuffer::make_1d(std::vector<double>(100, 0.1));
  const AudioBufferPtr loud = AudioBuffer::make(std::vector<float>(200, 0.3f), 2);
  const AudioBufferPtr silent = AudioBuffer::make_1d(std::vector<double>(100, 0.0));

  const std::vector<AppliedGain> gains =
      normalize_levels({{"quiet", quiet}, {"loud", loud}, {"quiet", quiet}, {"silent", silent}, {"missing", nullptr}});
  ASSERT_EQ(gains.size(), 2u);
  EXPECT_EQ(gains[0].source_id, "quiet");
  EXPECT_NEAR(gains[0].gain, 2.0, 1e-6);
  EXPECT_EQ(gains[1].source_id, "loud");
  EXPECT_NEAR(gains[1].gain, 2.0 / 3.0, 1e-6);
  EXPECT_NEAR(quiet->sample(50, 0), 0.2, 1e-6);  // scaled once, not twice
  EXPECT_NEAR(loud->sample(50, 1), 0.2, 1e-6);
  EXPECT_EQ(silent->sample(50, 0), 0.0);

  EXPECT_TRUE(normalize_levels({{"silent", silent}, {"missing", nullptr}}).empty());
}

}  // namespace
}  // namespace qiro
