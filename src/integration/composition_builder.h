#pragma once
// Builds a .qiro composition from stored sources: converts each requested
// source to the export rate, brings the layers to one length by the chosen
// rule, assembles the scene metadata and hands everything to the layered
// export. The sample store's create_qiro_composition runs it.
//
// Stored buffers are never changed: conversions, cuts and appended silence
// make new buffers, and a layer that needs no change is the stored buffer
// itself. Each converted layer is made once and handed to the export as is.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/base/ordered_map.h"
#include "core/base/value.h"
#include "core/qiro_export.h"

namespace qiro {

// The resampler and the time-stretcher; an empty function means the facility
// is absent.
struct AudioConverters {
  std::function<AudioBufferPtr(const AudioBuffer& audio, int from_rate, int to_rate)> resample;
  std::function<AudioBufferPtr(const AudioBuffer& audio, int sample_rate, std::size_t target_frames)> stretch;

  // libsoxr and Rubber Band.
  static AudioConverters standard();
};

using LayeredExportFunction = std::function<std::string(const LayerAudioMap& layers, const std::string& filename,
                                                        const LayerPositionMap& positions, const ValueMap& metadata,
                                                        int order, int sample_rate, bool distance_gain)>;

// save_audio_as_qiro with the default room dimensions.
LayeredExportFunction standard_layered_export();

// One stored source as the builder reads it (taken under the store's lock).
struct StoredAudio {
  AudioBufferPtr buffer;
  int sample_rate = 44100;
};
using StoredAudioLookup = std::function<std::optional<StoredAudio>(const std::string& source_id)>;

using CompositionProgress =
    std::function<void(int source_index, const std::string& source_name, const std::string& stage)>;

struct CompositionRequest {
  // Records with "id", "position" and optionally "export_name".
  std::vector<Value> sources;
  std::string filename;
  int order = 3;
  int sample_rate = 48000;
  Value listener_position = Value::tuple({0, 0, 0});
  bool distance_gain = false;
  std::string length_handling = "pad";  // "trim", "pad", "stretch"; others leave lengths
  CompositionProgress progress_callback;
};

class CompositionBuilder {
 public:
  CompositionBuilder(StoredAudioLookup lookup, AudioConverters converters, LayeredExportFunction exporter);

  // True when the file was written. Never throws; on failure last_error()
  // holds the reason.
  bool build(const CompositionRequest& request);
  const std::string& last_error() const { return last_error_; }

 private:
  struct Layer {
    std::string name;
    StoredAudio stored;  // what the layer was made from
    AudioBufferPtr audio;
    int sample_rate = 0;
    Value position;
  };
  // One processed source entry; replaced layers keep their entry, so every
  // entry takes part in the length rule.
  struct Entry {
    std::size_t stored_frames = 0;
    int stored_rate = 0;
    std::size_t length = 0;
    int sample_rate = 0;
  };

  bool run(const CompositionRequest& request);
  void add_entry(const CompositionRequest& request, int index, const Value& source);
  AudioBufferPtr convert_rate(const std::string& export_name, const StoredAudio& stored);
  void align_rates();
  void align_lengths(const std::string& length_handling);
  void pad_layers(std::size_t max_length);
  ValueMap scene_metadata(const CompositionRequest& request) const;

  StoredAudioLookup lookup_;
  AudioConverters converters_;
  LayeredExportFunction exporter_;
  std::string last_error_;

  int export_rate_ = 0;
  std::vector<Layer> layers_;   // in the order their names first appeared
  std::vector<Entry> entries_;  // one per processed source entry
};

}  // namespace qiro
