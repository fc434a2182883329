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

// Ambisonic encoding into a bus of `channels` rows (row c at bus + c * stride):
//   bus[c][i] += x[i] * gain[c]
// for a source whose gains stay put over the block.
void accumulate_encoded(const float* __restrict x, std::size_t count, const float* __restrict gain, int channels,
                        float* __restrict bus, std::size_t stride) noexcept;

// The same with gains moving linearly over the block, from `from` toward
// `to`: bus[c][i] += x[i] * (from[c] + (to[c] - from[c]) * ramp[i]), with
// ramp[i] = (i + 1) / block frames, so the block's last frame has `to`.
// `x_ramped` holds x[i] * ramp[i] (ramped_source() makes it), which turns
// the loop into two multiply-adds per sample and channel.
void accumulate_encoded_ramp(const float* __restrict x, const float* __restrict x_ramped, std::size_t count,
                             const float* __restrict from, const float* __restrict to, int channels,
                             float* __restrict bus, std::size_t stride) noexcept;

// x_ramped[i] = x[i] * ramp[i].
void ramped_source(const float* __restrict x, const float* __restrict ramp, std::size_t count,
                   float* __restrict x_ramped) noexcept;

}  // namespace qiro
