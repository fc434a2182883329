#pragma once
// The inner loops of the real-time engine's renderers, kept apart so that
// they can be measured and tested on their own. All are real-time safe:
// they only read and write the arrays they are given.
//
// Arrays passed as __restrict must not overlap. Each loop is also built for
// AVX2 and the variant is picked when the program loads.

#include <cstddef>

namespace qiro {

// Panning: left[i] += x[i] * gain_left and right[i] += x[i] * gain_right,
// each product rounded to float32 before it is summed, as the output is.
void mix_panned(const float* __restrict x, std::size_t count, double gain_left, double gain_right,
                float* __restrict left, float* __restrict right) noexcept;

// How many signals accumulate_encoded() sums in one pass.
inline constexpr int kMaxEncodedSignals = 4;

// Ambisonic encoding into a bus of `channels` rows (row c at bus + c * stride)
// of `count` signals (1 to kMaxEncodedSignals) at once, each with its own
// gain per row:
//   bus[c][i] += signals[0][i] * gains[0][c] + ... + signals[count-1][i] * gains[count-1][c]
// for i < frames. Summing several signals per pass over the bus reads and
// writes each row once for all of them. A source whose gains move linearly
// over the block, from start[c] to start[c] + step[c] at its last frame, is
// two signals: x with `start` and x * ramp (ramped_source()) with `step`.
void accumulate_encoded(const float* const* signals, const float* const* gains, int count, std::size_t frames,
                        int channels, float* __restrict bus, std::size_t stride) noexcept;

// x_ramped[i] = x[i] * ramp[i].
void ramped_source(const float* __restrict x, const float* __restrict ramp, std::size_t count,
                   float* __restrict x_ramped) noexcept;

}  // namespace qiro
