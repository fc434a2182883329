/*
 * Reduces a frame range, or a whole buffer, to mono by averaging channels with
 * average_channels_to_mono, reading the storage as 64-bit or 32-bit samples as its type says.
 */
#include "core/base/mono_reduction.h"

#include <stdexcept>
#include <vector>

namespace qiro {

void reduce_to_mono(const AudioBuffer& audio, std::size_t first_frame, std::size_t frames, double* mono) {
  // The range is checked without computing first_frame + frames, which could overflow; first_frame
  // is tested first so the subtraction cannot wrap.
  if (first_frame > audio.frames() || frames > audio.frames() - first_frame) {
    throw std::out_of_range("Frames to reduce to mono lie outside the buffer");
  }
  const auto storage = audio.storage();
  const std::size_t channels = audio.channels();
  const std::size_t first = audio.storage_offset() + first_frame * channels;
  if (storage->type() == SampleType::Float64) {
    average_channels_to_mono(storage->f64() + first, frames, channels, mono);
  } else {
    average_channels_to_mono(storage->f32() + first, frames, channels, mono);
  }
}

AudioBufferPtr reduce_to_mono(const AudioBufferPtr& audio) {
  // A null buffer and a one-channel buffer come back as they are, with nothing allocated.
  if (!audio || audio->channels() == 1) return audio;
  std::vector<double> mono(audio->frames());
  reduce_to_mono(*audio, 0, audio->frames(), mono.data());
  return AudioBuffer::make_1d(std::move(mono));
}

}  // namespace qiro
