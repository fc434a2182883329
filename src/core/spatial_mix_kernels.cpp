#include "core/spatial_mix_kernels.h"

#include <cstring>

// Not under ThreadSanitizer: the clone's resolver runs while the program is
// loaded, before the sanitizer's runtime is ready for its instrumentation.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define QIRO_WITH_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define QIRO_WITH_AVX2_CLONE
#endif
// The encoding's loops gain most from fused multiply-adds (x86-64-v3: AVX2
// with FMA); the clone of that level needs GCC.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QIRO_WITH_FMA_CLONE __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QIRO_WITH_FMA_CLONE QIRO_WITH_AVX2_CLONE
#endif

namespace qiro {

// Fixed-size inner blocks over non-aliasing pointers let the compiler
// vectorise the panning loop at -O2; the encoding's loops are written in
// vectors of eight floats.
namespace {
constexpr std::size_t kBlock = 16;
}  // namespace

QIRO_WITH_AVX2_CLONE void mix_panned(const float* __restrict x, std::size_t count, double gain_left, double gain_right,
                                     float* __restrict left, float* __restrict right) noexcept {
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    for (std::size_t j = i; j < i + kBlock; ++j) {
      const double s = x[j];
      left[j] += static_cast<float>(s * gain_left);
      right[j] += static_cast<float>(s * gain_right);
    }
  }
  for (; i < count; ++i) {
    const double s = x[i];
    left[i] += static_cast<float>(s * gain_left);
    right[i] += static_cast<float>(s * gain_right);
  }
}

// Eight floats: one AVX register, or two SSE ones in the default build.
// Loaded and stored through memcpy, so the arrays need no alignment.
using Floats8 = float __attribute__((vector_size(32)));
constexpr std::size_t kWidth = 8;

// accumulate_encoded() for a fixed number of signals, so that their gains
// and the running sum stay in registers.
template <int kCount>
[[gnu::always_inline]] inline void accumulate_signals(const float* const* signals, const float* const* gains,
                                                      std::size_t frames, int channels, float* __restrict bus,
                                                      std::size_t stride) noexcept {
  const std::size_t wide = frames - frames % kWidth;
  for (int c = 0; c < channels; ++c) {
    float g[kCount];
#pragma GCC unroll 4
    for (int k = 0; k < kCount; ++k) g[k] = gains[k][c];
    float* __restrict row = bus + static_cast<std::size_t>(c) * stride;
    for (std::size_t i = 0; i < wide; i += kWidth) {
      Floats8 sum;
      std::memcpy(&sum, row + i, sizeof sum);
#pragma GCC unroll 4
      for (int k = 0; k < kCount; ++k) {
        Floats8 s;
        std::memcpy(&s, signals[k] + i, sizeof s);
        sum += s * g[k];
      }
      std::memcpy(row + i, &sum, sizeof sum);
    }
    for (std::size_t i = wide; i < frames; ++i) {
      float sum = row[i];
#pragma GCC unroll 4
      for (int k = 0; k < kCount; ++k) sum += signals[k][i] * g[k];
      row[i] = sum;
    }
  }
}

QIRO_WITH_FMA_CLONE void accumulate_encoded(const float* const* signals, const float* const* gains, int count,
                                            std::size_t frames, int channels, float* __restrict bus,
                                            std::size_t stride) noexcept {
  switch (count) {
    case 1:
      return accumulate_signals<1>(signals, gains, frames, channels, bus, stride);
    case 2:
      return accumulate_signals<2>(signals, gains, frames, channels, bus, stride);
    case 3:
      return accumulate_signals<3>(signals, gains, frames, channels, bus, stride);
    case 4:
      return accumulate_signals<4>(signals, gains, frames, channels, bus, stride);
    default:
      return;
  }
}

QIRO_WITH_FMA_CLONE void ramped_source(const float* __restrict x, const float* __restrict ramp, std::size_t count,
                                       float* __restrict x_ramped) noexcept {
  const std::size_t wide = count - count % kWidth;
  for (std::size_t i = 0; i < wide; i += kWidth) {
    Floats8 s, r;
    std::memcpy(&s, x + i, sizeof s);
    std::memcpy(&r, ramp + i, sizeof r);
    s *= r;
    std::memcpy(x_ramped + i, &s, sizeof s);
  }
  for (std::size_t i = wide; i < count; ++i) x_ramped[i] = x[i] * ramp[i];
}

}  // namespace qiro
