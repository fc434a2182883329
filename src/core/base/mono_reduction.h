#pragma once
// How a source becomes one signal. A source with more than one channel is
// reduced to mono by averaging its channels (their sum divided by the channel
// count, in double precision); a one-channel source is used as it is. The
// export (the dialog's and `qiro export`) and the real-time player all reduce
// through these functions, so a source is heard and written alike.
//
// What averaging keeps and what it changes:
//  - a mono file, and a file whose channels are identical, keep their
//    samples exactly ((x + x) / 2 == x, and -0.0 stays -0.0);
//  - a channel that is present on one side only comes out at half its level
//    (-6 dB);
//  - channels in opposite phase cancel.
//
// Threads: the block functions are real-time safe (no allocation, no lock,
// no exception); call them on samples the caller keeps alive (an
// AudioBuffer::RtPin in an audio callback).

#include <cstddef>

#include "core/base/audio_buffer.h"

namespace qiro {

// The mono sample of one frame of `channels` interleaved samples: their sum
// divided by the channel count, in double precision. The sum starts from the
// first channel, so one channel comes out exactly as it is and a frame whose
// channels are all -0.0 stays -0.0.
template <class Sample>
inline double average_channels(const Sample* frame, std::size_t channels) noexcept {
  double sum = static_cast<double>(frame[0]);
  for (std::size_t c = 1; c < channels; ++c) sum += static_cast<double>(frame[c]);
  return sum / static_cast<double>(channels);
}

// mono[f] = average_channels of frame f, for `frames` interleaved frames.
template <class Sample, class Out>
void average_channels_to_mono(const Sample* interleaved, std::size_t frames, std::size_t channels, Out* mono) noexcept {
  if (channels == 2) {
    // The common case, with the channel count known, so that it vectorises.
    for (std::size_t f = 0; f < frames; ++f) mono[f] = static_cast<Out>(average_channels(interleaved + 2 * f, 2));
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    mono[f] = static_cast<Out>(average_channels(interleaved + f * channels, channels));
  }
}

// Frames [first_frame, first_frame + frames) of `audio` reduced to mono into
// `mono`, whatever the buffer's sample type and layout (slices included). The
// range must lie inside the buffer. Reads the storage published now.
void reduce_to_mono(const AudioBuffer& audio, std::size_t first_frame, std::size_t frames, double* mono);

// The whole buffer as one signal: the buffer itself when it has one channel
// (shared, not copied), otherwise a new one-dimensional 64-bit buffer of the
// averaged channels.
AudioBufferPtr reduce_to_mono(const AudioBufferPtr& audio);

}  // namespace qiro
