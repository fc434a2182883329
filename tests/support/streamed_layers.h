#pragma once
// A streamed export's layers made all at once, for test seams that stand in
// for the writer and want to look at the audio.

#include <cstddef>
#include <utility>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/qiro_export.h"

namespace qiro::testing {

// A copy of `audio` continued with zeros up to `frames` frames.
inline AudioBufferPtr padded_with_zeros(const AudioBuffer& audio, std::size_t frames) {
  std::vector<double> samples = audio.to_double();
  samples.resize(frames * audio.channels(), 0.0);
  return AudioBuffer::make(std::move(samples), audio.channels(), audio.is_one_dimensional());
}

// Each layer's audio brought to the layer's length as the writer does:
// cut, or continued with zeros. Audio already at its length is handed on
// as it came, so tests can see that a stored buffer was used as is.
inline LayerAudioMap make_all_layers(const StreamedLayers& layers) {
  LayerAudioMap made;
  for (const StreamedLayer& layer : layers) {
    AudioBufferPtr audio = layer.make_audio();
    if (audio->frames() > layer.frames) {
      audio = audio->slice(0, layer.frames);
    } else if (audio->frames() < layer.frames) {
      audio = padded_with_zeros(*audio, layer.frames);
    }
    made.set(layer.name, audio);
  }
  return made;
}

}  // namespace qiro::testing
