// Proves the preview callback allocates and frees nothing: the allocation
// counter (tests/support) replaces the C allocator and the global operator
// new/delete by versions that count on the thread that asks for it.
// (Replacing the allocator clashes with the sanitizers.)
#include <gtest/gtest.h>

#include <vector>

#include "core/audio_engine.h"
#include "core/state_manager.h"
#include "support/allocation_counter.h"
#include "support/fake_audio_output.h"

namespace qiro {
namespace {

TEST(AudioEnginePreviewCallback, AllocatesAndFreesNothing) {
  reset_state_manager_for_testing();
  testing::reset_allocation_counts();
  testing::FakeAudioOutput fake;
  ScopedAudioOutput use(fake);
  AudioEngine engine;
  const std::vector<std::pair<AudioBufferPtr, int>> sources = {
      {AudioBuffer::make_1d(std::vector<double>(20000, 0.25)), 1},
      {AudioBuffer::make(std::vector<float>(6 * 20000, 0.5f), 6), 6},
  };
  std::vector<float> block(2 * 1024);
  for (const auto& [audio, channels] : sources) {
    engine.add_source(
        "s", ValueMap{{"audio_data", audio}, {"sample_rate", 48000}, {"channels", channels}, {"bit_depth", "FLOAT"}});
    ASSERT_TRUE(engine.start_source_preview("s"));
    AudioRenderer* renderer = fake.streams.back()->renderer;
    {
      testing::CountingScope counting;
      for (int i = 0; i < 30; ++i) {  // runs past the end into silence
        renderer->render_output(block.data(), 1024, i == 3 ? audio_status::kOutputUnderflow : 0u);
      }
    }
    EXPECT_NE(block[0], -99.0f);
  }
  EXPECT_EQ(testing::counted_allocations(), 0);
  EXPECT_EQ(testing::counted_frees(), 0);
  engine.stop_source_preview();
}

}  // namespace
}  // namespace qiro
