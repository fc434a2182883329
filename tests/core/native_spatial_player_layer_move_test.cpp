// Moving one layer of a loaded scene: the new position is heard from the next
// buffer on, the read positions go on, and a running stream is not restarted.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/base/logging.h"
#include "core/native_spatial_player.h"
#include "support/fake_audio_output.h"

namespace qiro {
namespace {

// Every frame holds the same value, so the first frame of any block shows the gains directly.
AudioBufferPtr constant(std::size_t frames, double value) {
  return AudioBuffer::make_1d(std::vector<double>(frames, value));
}

// Each layer is one second of 0.5 at the engine's 48 kHz, far longer than the blocks these tests
// render.
SpatialSourceData layer(std::string name, Value position) {
  return {std::move(name), constant(48000, 0.5), std::move(position), Value("id")};
}

// Left and right of the first frame of a block.
std::pair<float, float> first_frame(const std::vector<float>& block) { return {block[0], block[1]}; }

class LayerMoveTest : public ::testing::Test {
 protected:
  testing::FakeAudioOutput fake_;
  NativeSpatialAudioEngine engine_{fake_, 48000, 256};

  std::vector<float> render(std::size_t frames) {
    // Filled with -99 so that any sample the engine leaves unwritten would show up in the checks.
    std::vector<float> block(frames * 2, -99.0f);
    engine_.render(block.data(), frames);
    return block;
  }
};

TEST_F(LayerMoveTest, MovedLayerSwapsTheEarsAndKeepsEveryReadPosition) {
  engine_.load_sources({layer("Kick", Value::position(2, 0, 0)), layer("Pad", Value::position(0, 0, 40))});
  const auto [left_before, right_before] = first_frame(render(256));
  // Kick sits 2 m to the right, giving 0.01 left and 0.5 right. Pad is 40 m ahead and gives 0.5 /
  // 40 = 0.0125 to each ear, so it adds the same amount to both ears.
  EXPECT_NEAR(left_before, 0.5 * 0.01 + 0.5 / 40 * 0.5, 1e-6);
  EXPECT_NEAR(right_before, 0.5 * 0.5 + 0.5 / 40 * 0.5, 1e-6);

  // Moving Kick to the mirror position swaps its two gains, and Pad's equal share lets the ears
  // swap exactly. Neither layer's read position is reset by the move.
  EXPECT_TRUE(engine_.update_layer_position("Kick", {-2.0, 0.0, 0.0}));
  EXPECT_EQ(engine_.layer_current_sample("Kick"), 256u);
  EXPECT_EQ(engine_.layer_current_sample("Pad"), 256u);
  const auto [left_after, right_after] = first_frame(render(256));
  EXPECT_FLOAT_EQ(left_after, right_before);
  EXPECT_FLOAT_EQ(right_after, left_before);
  EXPECT_EQ(engine_.layer_current_sample("Kick"), 512u);

  const std::vector<SpatialLayerInfo> info = engine_.get_layer_info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].position, (Vec3{-2.0, 0.0, 0.0}));
  EXPECT_EQ(info[1].position, (Vec3{0.0, 0.0, 40.0}));
}

TEST_F(LayerMoveTest, UnknownNamesAndNonFinitePositionsChangeNothing) {
  EXPECT_FALSE(engine_.update_layer_position("Kick", {1.0, 0.0, 0.0}));  // nothing loaded yet
  engine_.load_sources({layer("Kick", Value::position(2, 0, 0))});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Only the NaN warning's text is checked: it prints the bad coordinate as nan and the others
  // with one decimal.
  log::ScopedLogCapture capture;
  EXPECT_FALSE(engine_.update_layer_position("Snare", {1.0, 0.0, 0.0}));
  EXPECT_FALSE(engine_.update_layer_position("Kick", {nan, 0.0, 0.0}));
  EXPECT_FALSE(engine_.update_layer_position("Kick", {0.0, 0.0, -inf}));
  EXPECT_TRUE(capture.contains(log::Level::Warning, "Layer 'Kick' not moved: position [nan, 0.0, 0.0] is not finite"));
  EXPECT_EQ(engine_.get_layer_info()[0].position, (Vec3{2.0, 0.0, 0.0}));
}

TEST_F(LayerMoveTest, MoveWhilePlayingKeepsTheStreamRunning) {
  engine_.load_sources({layer("Kick", Value::position(2, 0, 0))});
  engine_.play();
  const std::size_t streams = fake_.streams.size();
  // fake_.render drives the stream's own callback, as the device would.
  const std::vector<float> before = fake_.render(256);
  ASSERT_TRUE(engine_.update_layer_position("Kick", {-2.0, 0.0, 0.0}));
  const std::vector<float> after = fake_.render(256);
  // One stream and one start: the move reached the running callback without reopening or
  // restarting the stream.
  EXPECT_EQ(fake_.streams.size(), streams);
  EXPECT_EQ(fake_.streams.back()->start_calls, 1);
  EXPECT_TRUE(engine_.is_playing());
  EXPECT_EQ(engine_.layer_current_sample("Kick"), 512u);
  EXPECT_FLOAT_EQ(after[0], before[1]);
  EXPECT_FLOAT_EQ(after[1], before[0]);
  engine_.stop();
}

}  // namespace
}  // namespace qiro
