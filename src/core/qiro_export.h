#pragma once
// The layered export: every named signal becomes one ambisonic layer of a
// .qiro file. Each signal is reduced to mono (the average of its channels,
// core/base/mono_reduction.h), encoded as a point source at its position
// (SN3D) and written with its own metadata. Layers are encoded and written one after another straight to the
// file, so memory holds the input audio and a small chunk buffer, never the
// encoded scene. The file appears complete (written beside the target and
// renamed over it) or not at all. Encoded samples that are not finite (64-bit
// audio beyond the 32-bit float range) are written as 0, and a warning counts
// them per layer.
//
// The streamed form takes each layer's audio from a function called when the
// writer reaches that layer, so a caller that converts its sources can hold
// one converted layer at a time. The whole-layer form is written over it and
// gives the same bytes.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/base/ordered_map.h"
#include "core/base/value.h"

namespace qiro {

using LayerAudioMap = OrderedMap<std::string, AudioBufferPtr>;
// Layer name -> (x, y, z) in metres: a tuple or list of three numbers.
using LayerPositionMap = OrderedMap<std::string, Value>;

// Writes `audio_data` (layers in map order) to `filename`, ".qiro" appended
// when the name does not end with it, and returns the written file name.
//  - positions absent: the layers are spread on a horizontal circle of
//    radius 3 m starting at (3, 0, 0); given (even empty): a missing name is
//    at (0, 0, 0).
//  - every layer's metadata is {"position", "type" (the name), "duration"}
//    followed by `metadata`'s entries (which replace keys already present).
//  - room_dimensions is accepted and ignored; signals are not resampled.
// A cancel asked for on the calling thread (core/base/cancellation.h) stops
// the writing between chunks with OperationCancelled and leaves no file.
// Every error propagates (std::invalid_argument for unusable arguments,
// std::system_error when the file cannot be written).
std::string save_audio_as_qiro(const LayerAudioMap& audio_data, const std::string& filename,
                               const std::optional<LayerPositionMap>& positions = std::nullopt,
                               const ValueMap& metadata = {}, int order = 3, int sample_rate = 48000,
                               const std::array<double, 3>& room_dimensions = {10.0, 5.0, 10.0},
                               bool distance_gain = false);

// One layer of a streamed export. The layer is `frames` frames long: the
// first frames of the audio, then silence when the audio is shorter (written
// as the encoder makes it from zero samples, so the bytes are those of the
// audio padded with zeros). `make_audio` is called once, when the writer
// reaches the layer; what it returns is released once the layer is written.
//
// `gain` is the layer's own level: the mono signal is multiplied by it as it
// is encoded (before the distance gain), so a level change (the source's
// volume, level normalisation) never needs a scaled copy of the audio and
// never touches the audio it reads. A gain of 1 writes exactly the bytes of
// the unscaled layer.
struct StreamedLayer {
  std::string name;
  std::size_t frames = 0;
  std::function<AudioBufferPtr()> make_audio;
  double gain = 1.0;
};
using StreamedLayers = std::vector<StreamedLayer>;

// save_audio_as_qiro with each layer's audio made on demand. Names,
// positions, metadata and lengths are checked before the file is touched;
// an exception from make_audio propagates and leaves no file behind.
std::string save_streamed_audio_as_qiro(const StreamedLayers& layers, const std::string& filename,
                                        const std::optional<LayerPositionMap>& positions = std::nullopt,
                                        const ValueMap& metadata = {}, int order = 3, int sample_rate = 48000,
                                        bool distance_gain = false);

// A single signal: exported as the one layer "main" (at (0, 0, 0) when no
// positions are given).
std::string save_audio_as_qiro(const AudioBufferPtr& audio, const std::string& filename,
                               const std::optional<LayerPositionMap>& positions = std::nullopt,
                               const ValueMap& metadata = {}, int order = 3, int sample_rate = 48000,
                               const std::array<double, 3>& room_dimensions = {10.0, 5.0, 10.0},
                               bool distance_gain = false);

}  // namespace qiro
