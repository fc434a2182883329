#pragma once
// Sample-rate conversion of whole source buffers (libsoxr, high quality).
//
// Every channel is converted alike along the frame axis and the level is
// kept. The result has resampled_length(frames, from, to) frames: the exact
// length frames x to / from rounded to the nearest frame, halves up (what
// soxr_oneshot itself produces). The result keeps the input's sample type and
// its one-dimensional flag.

#include <cstddef>

#include "core/base/audio_buffer.h"

namespace qiro {

std::size_t resampled_length(std::size_t frames, int from_rate, int to_rate);

// Throws std::invalid_argument for rates that are not positive and
// std::runtime_error when the resampler reports an error.
AudioBufferPtr resample_buffer(const AudioBuffer& audio, int from_rate, int to_rate);

}  // namespace qiro
