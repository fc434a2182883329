// Proves the audio callback allocates and frees nothing: the allocation
// counter (tests/support) replaces the C allocator and the global operator
// new/delete by versions that count only on a thread that asks for it, while
// the engine renders many buffers. (Replacing the allocator clashes with the
// sanitizers: not built there.)
#include "core/native_spatial_player.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/allocation_counter.h"
#include "support/fake_audio_output.h"

namespace qiro {
namespace {

// Checks the counter itself first: malloc/free and new/delete inside a CountingScope each count
// once, so a zero later means nothing was allocated rather than that the counter saw nothing.
TEST(AllocationCounter, SeesAllocationsOnTheCountingThread) {
  testing::reset_allocation_counts();
  {
    testing::CountingScope counting;
    void* volatile raw = std::malloc(32);
    std::free(raw);
    auto* volatile boxed = new int(7);
    delete boxed;
  }
  EXPECT_EQ(testing::counted_allocations(), 2);
  EXPECT_EQ(testing::counted_frees(), 2);
}

// Six layers in the input shapes the loader takes: mono and stereo doubles, six-channel floats, a
// layer that ends after 1500 frames, a constant 4.0 that drives the limiter, and one with bad
// samples.
std::vector<SpatialSourceData> scene(double level) {
  std::vector<double> stereo(2 * 30000);
  std::vector<float> six(6 * 20000);
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = level * ((i % 7) / 7.0 - 0.5);
  for (std::size_t i = 0; i < six.size(); ++i) six[i] = static_cast<float>(level * ((i % 5) / 5.0 - 0.5));
  std::vector<double> spiky(30000, level);  // now and then a sample the callback must replace
  // Every 997th sample is bad, alternating: index 0 gets HUGE_VAL, 997 gets NaN, 1994 gets
  // HUGE_VAL, and so on.
  for (std::size_t i = 0; i < spiky.size(); i += 997) spiky[i] = i % 2 ? std::nan("") : HUGE_VAL;
  return {
      {"mono", AudioBuffer::make_1d(std::vector<double>(50000, level)), Value::position(1, 0, 2), Value("1")},
      {"stereo", AudioBuffer::make(std::move(stereo), 2), Value::position(-3, 1, 0), Value("2")},
      {"six", AudioBuffer::make(std::move(six), 6), Value::position(0, -2, -4), Value("3")},
      {"short", AudioBuffer::make(std::vector<float>(1500, 0.3f), 1), Value::position(0, 0, 0), Value("4")},
      {"loud", AudioBuffer::make_1d(std::vector<double>(40000, 4.0)), Value::position(0, 0, 0.5), Value("5")},
      {"spiky", AudioBuffer::make_1d(std::move(spiky)), Value::position(2, 1, 1), Value("6")},
  };
}

struct RendererCase {
  const char* label;
  int order;  // 0: the panning renderer
};

class NativeSpatialAudioEngineCallback : public ::testing::TestWithParam<RendererCase> {};

TEST_P(NativeSpatialAudioEngineCallback, RendersWithoutAllocatingOrFreeing) {
  testing::FakeAudioOutput fake;
  NativeSpatialAudioEngine engine(fake, 48000, 1024);
  const int order = GetParam().order;
  // Both heads are loaded before the loop, so the swaps at buffers 99, 199 and 299 alternate
  // heads[0], heads[1], heads[0] without loading anything.
  std::shared_ptr<BinauralDecoder> heads[2];
  if (order > 0) {
    heads[0] = load_binaural_head("", order, 48000, 1024).decoder;
    heads[1] = load_binaural_head("", order, 48000, 1024).decoder;
    engine.set_binaural_head(heads[0]);
  } else {
    engine.set_renderer(SpatialRenderer::Panning);
  }
  engine.load_sources(scene(0.5));
  engine.play();
  ASSERT_TRUE(engine.is_playing());
  // The test calls the stream's renderer directly, so the counting scope wraps exactly one
  // callback and nothing the fake does around it.
  AudioRenderer* callback = fake.streams.back()->renderer;
  std::vector<float> block(2 * 8192);

  testing::reset_allocation_counts();
  for (int buffer = 0; buffer < 300; ++buffer) {
    // GUI-thread work between buffers: moving, turning and reloading.
    engine.update_listener_position(0.1 * buffer, 0.0, -0.05 * buffer);
    engine.update_listener_rotation(3.0 * buffer, buffer % 40 - 20.0);
    if (buffer == 150) engine.load_sources(scene(0.25));
    if (buffer % 60 == 30) engine.update_layer_position("mono", {-1.0 * buffer, 0.5, 2.0});
    // Levels change at buffers 35, 105, 175 and 245. The stereo layer is muted at 35 and 175 and
    // unmuted at 105 and 245.
    if (buffer % 70 == 35) engine.set_layer_levels("stereo", {0.5, buffer % 140 == 35, false});
    if (order > 0 && buffer % 100 == 99) engine.set_binaural_head(heads[(buffer / 100) % 2]);
    const std::size_t frames = buffer % 50 == 49 ? 8192 : 1024;  // now and then more than the scratch holds
    // Every ninth buffer, starting with the first, carries an underflow flag, so recording a
    // callback status is counted too.
    const unsigned status = buffer % 9 == 0 ? audio_status::kOutputUnderflow : 0u;
    // Constructed after the GUI-thread calls above, so only render_output's allocations and frees
    // are counted.
    testing::CountingScope counting;
    callback->render_output(block.data(), frames, status);
  }
  EXPECT_EQ(testing::counted_allocations(), 0);
  EXPECT_EQ(testing::counted_frees(), 0);
  // The advanced time, the read position and the finite output show the callback really mixed the
  // scene, NaN and infinite samples included.
  EXPECT_GT(engine.get_current_time(), 0.0);
  EXPECT_GT(*engine.layer_current_sample("mono"), 0u);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float s) { return std::isfinite(s); }));
  engine.stop();
}

INSTANTIATE_TEST_SUITE_P(Renderers, NativeSpatialAudioEngineCallback,
                         ::testing::Values(RendererCase{"Panning", 0}, RendererCase{"BinauralOrder3", 3},
                                           RendererCase{"BinauralOrder7", 7}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qiro
