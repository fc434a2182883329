// Proves the preview callback allocates and frees nothing: the global
// operator new/delete are replaced by versions that count on the thread that
// asks for it. (Replacing the allocator clashes with the sanitizers.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/audio_engine.h"
#include "support/fake_audio_output.h"

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
}

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};

}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1);
  if (void* p = __libc_malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (t_counting && p) g_frees.fetch_add(1);
  __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace qiro {
namespace {

TEST(AudioEnginePreviewCallback, AllocatesAndFreesNothing) {
  reset_state_manager_for_testing();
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
      t_counting = true;
      for (int i = 0; i < 30; ++i) {  // runs past the end into silence
        renderer->render_output(block.data(), 1024, i == 3 ? audio_status::kOutputUnderflow : 0u);
      }
      t_counting = false;
    }
    EXPECT_NE(block[0], -99.0f);
  }
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(g_frees.load(), 0);
  engine.stop_source_preview();
}

}  // namespace
}  // namespace qiro
