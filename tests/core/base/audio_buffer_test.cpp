/*
 * Tests AudioBuffer: shape text, slices that are views over shared storage, and scaling that
 * publishes a new storage block. Holders of the buffer see the scaled data, while anyone still
 * holding the old block keeps its values. Concurrent scalers must all take effect, and a real-time
 * reader that pins one block must never see it half scaled.
 */
#include "core/base/audio_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace qiro {
namespace {

TEST(AudioBuffer, ShapesAndSlices) {
  auto stereo = AudioBuffer::make(std::vector<double>{1, 2, 3, 4, 5, 6}, 2);
  EXPECT_EQ(stereo->shape_text(), "(3, 2)");
  EXPECT_EQ(AudioBuffer::make_1d({1, 2})->shape_text(), "(2,)");
  EXPECT_EQ(AudioBuffer::make(std::vector<float>{1, 2}, 1)->shape_text(), "(2, 1)");

  // Three frames sliced from 1 to 10 clamp to 2 frames, and sample(0, 1) is the original frame 1,
  // channel 1, which is 4. A start past the end gives 0 frames.
  auto view = stereo->slice(1, 10);  // clamped to the end
  EXPECT_EQ(view->frames(), 2u);
  EXPECT_EQ(view->sample(0, 1), 4.0);
  EXPECT_EQ(view->storage(), stereo->storage());  // a view, not a copy
  EXPECT_EQ(stereo->slice(5, 9)->frames(), 0u);
  EXPECT_EQ(view->channel_as_double(0), (std::vector<double>{3, 5}));
}

TEST(AudioBuffer, ScalingPublishesNewStorageSeenByEveryHolder) {
  auto buffer = AudioBuffer::make(std::vector<float>{0.5f, -0.25f}, 1);
  // A second holder of the same object.
  auto holder = buffer;  // NOLINT(performance-unnecessary-copy-initialization)
  auto old_storage = buffer->storage();
  buffer->scale_in_place(2.0);
  EXPECT_EQ(holder->to_double(), (std::vector<double>{1.0, -0.5}));
  // The old block still holds 0.5 after scaling.
  EXPECT_EQ(old_storage->f32()[0], 0.5f);  // readers of the old block are untouched
}

TEST(AudioBuffer, ConcurrentScalingsAllApply) {
  auto buffer = AudioBuffer::make_1d({1.0, 1.0});
  auto scale = [&] {
    for (int i = 0; i < 20; ++i) buffer->scale_in_place(2.0);
  };
  std::thread a(scale), b(scale);
  a.join();
  b.join();
  // Two threads × 20 doublings = 40, so 2^40 means no scaling was lost.
  EXPECT_EQ(buffer->sample(0, 0), std::ldexp(1.0, 40));
}

TEST(AudioBuffer, RealTimeReaderNeverSeesAHalfScaledBlock) {
  constexpr std::size_t n = 4096;
  auto buffer = AudioBuffer::make_1d(std::vector<double>(n, 1.0));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // The pin holds one storage block for the whole pass, so every element must equal p[0].
      AudioBuffer::RtPin pin(*buffer);
      const double* p = pin.f64();
      for (std::size_t i = 1; i < n; ++i)
        if (p[i] != p[0]) ++torn;
    }
  });
  for (int k = 0; k < 200; ++k) buffer->scale_in_place(k % 2 ? 0.5 : 2.0);
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace qiro
