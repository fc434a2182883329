#include "core/spatial_mix_kernels.h"

// Not under ThreadSanitizer: the clone's resolver runs while the program is
// loaded, before the sanitizer's runtime is ready for its instrumentation.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define QIRO_WITH_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define QIRO_WITH_AVX2_CLONE
#endif

namespace qiro {

// Fixed-size inner blocks over non-aliasing pointers let the compiler
// vectorise every loop below at -O2.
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

QIRO_WITH_AVX2_CLONE void accumulate_encoded(const float* __restrict x, std::size_t count, const float* __restrict gain,
                                             int channels, float* __restrict bus, std::size_t stride) noexcept {
  for (int c = 0; c < channels; ++c) {
    const float g = gain[c];
    float* __restrict row = bus + static_cast<std::size_t>(c) * stride;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
      for (std::size_t j = i; j < i + kBlock; ++j) row[j] += x[j] * g;
    }
    for (; i < count; ++i) row[i] += x[i] * g;
  }
}

QIRO_WITH_AVX2_CLONE void accumulate_encoded_ramp(const float* __restrict x, const float* __restrict x_ramped,
                                                  std::size_t count, const float* __restrict from,
                                                  const float* __restrict to, int channels, float* __restrict bus,
                                                  std::size_t stride) noexcept {
  for (int c = 0; c < channels; ++c) {
    const float start = from[c];
    const float step = to[c] - from[c];
    float* __restrict row = bus + static_cast<std::size_t>(c) * stride;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
      for (std::size_t j = i; j < i + kBlock; ++j) row[j] += x[j] * start + x_ramped[j] * step;
    }
    for (; i < count; ++i) row[i] += x[i] * start + x_ramped[i] * step;
  }
}

QIRO_WITH_AVX2_CLONE void ramped_source(const float* __restrict x, const float* __restrict ramp, std::size_t count,
                                        float* __restrict x_ramped) noexcept {
  for (std::size_t i = 0; i < count; ++i) x_ramped[i] = x[i] * ramp[i];
}

}  // namespace qiro
