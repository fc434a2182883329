// Proves the audio callback allocates and frees nothing: the C allocator and
// the global operator new/delete are replaced by counting versions that count
// only on a thread that asks for it, while the engine renders many buffers.
// (Replacing the allocator clashes with the sanitizers: not built there.)
#include "core/native_spatial_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>

#include "support/fake_audio_output.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};

void note_allocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void note_free(void* p) {
  if (t_counting && p) g_frees.fetch_add(1, std::memory_order_relaxed);
}

void* checked(void* p) {
  if (!p) throw std::bad_alloc();
  return p;
}

// Counts what the calling thread allocates and frees while it lives.
class CountingScope {
 public:
  CountingScope() { t_counting = true; }
  ~CountingScope() { t_counting = false; }
};

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note_allocation();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
}

void* operator new(std::size_t size) {
  note_allocation();
  return checked(__libc_malloc(size ? size : 1));
}
void* operator new[](std::size_t size) {
  note_allocation();
  return checked(__libc_malloc(size ? size : 1));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  note_allocation();
  return checked(__libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  note_allocation();
  return checked(__libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return __libc_malloc(size ? size : 1);
}
void operator delete(void* p) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  note_free(p);
  __libc_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  note_free(p);
  __libc_free(p);
}

namespace qiro {
namespace {

TEST(AllocationCounter, SeesAllocationsOnTheCountingThread) {
  g_allocations = 0;
  g_frees = 0;
  {
    CountingScope counting;
    void* volatile raw = std::malloc(32);
    std::free(raw);
    auto* volatile boxed = new int(7);
    delete boxed;
  }
  EXPECT_EQ(g_allocations.load(), 2);
  EXPECT_EQ(g_frees.load(), 2);
}

std::vector<SpatialSourceData> scene(double level) {
  std::vector<double> stereo(2 * 30000);
  std::vector<float> six(6 * 20000);
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = level * ((i % 7) / 7.0 - 0.5);
  for (std::size_t i = 0; i < six.size(); ++i) six[i] = static_cast<float>(level * ((i % 5) / 5.0 - 0.5));
  std::vector<double> spiky(30000, level);  // now and then a sample the callback must replace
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

TEST(NativeSpatialAudioEngineCallback, RendersWithoutAllocatingOrFreeing) {
  testing::FakeAudioOutput fake;
  NativeSpatialAudioEngine engine(fake, 48000, 1024);
  engine.load_sources(scene(0.5));
  engine.play();
  ASSERT_TRUE(engine.is_playing());
  AudioRenderer* callback = fake.streams.back()->renderer;
  std::vector<float> block(2 * 8192);

  g_allocations = 0;
  g_frees = 0;
  for (int buffer = 0; buffer < 300; ++buffer) {
    // GUI-thread work between buffers: moving, turning and reloading.
    engine.update_listener_position(0.1 * buffer, 0.0, -0.05 * buffer);
    engine.update_listener_rotation(3.0 * buffer, buffer % 40 - 20.0);
    if (buffer == 150) engine.load_sources(scene(0.25));
    const std::size_t frames = buffer % 50 == 49 ? 8192 : 1024;  // now and then more than the scratch holds
    const unsigned status = buffer % 9 == 0 ? audio_status::kOutputUnderflow : 0u;
    CountingScope counting;
    callback->render_output(block.data(), frames, status);
  }
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(g_frees.load(), 0);
  EXPECT_GT(engine.get_current_time(), 0.0);
  EXPECT_GT(*engine.layer_current_sample("mono"), 0u);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float s) { return std::isfinite(s); }));
  engine.stop();
}

}  // namespace
}  // namespace qiro
