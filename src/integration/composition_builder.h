#pragma once
// Builds a .qiro composition from stored sources: converts each requested
// source to the export rate, brings the layers to one length by the chosen
// rule, assembles the scene metadata and hands everything to the layered
// export. The sample store's create_qiro_composition runs it.
//
// Stored buffers are never changed: conversions and cuts make new buffers,
// and a layer that needs no change is the stored buffer itself.
//
// The layers are streamed: every layer's length follows from the stored
// lengths and rates before anything is converted, and each layer is
// converted when the writer reaches it and released once it is written, so
// memory holds the stored sources and one converted layer. When a source
// cannot be resampled, its rate becomes the export rate; layers already
// written are then at the wrong rate, so the file is dropped and written
// again from the first layer at the new rate (the rare case costs one more
// pass, never a different file).

#include <cstddef>
#include <functional>
#include <map>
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

// Writes the streamed layers; each layer's make_audio may be called only
// while the function runs, in layer order, and may throw to abandon the file.
using LayeredExportFunction = std::function<std::string(const StreamedLayers& layers, const std::string& filename,
                                                        const LayerPositionMap& positions, const ValueMap& metadata,
                                                        int order, int sample_rate, bool distance_gain)>;

// save_streamed_audio_as_qiro.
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
  // Records with "id", "position" and optionally "export_name" and "gain"
  // (a number, 1.0 when absent: the level the source's layer is encoded at,
  // see StreamedLayer::gain). Other keys are not read.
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

  // True when the file was written. Throws nothing but OperationCancelled
  // (a cancel asked for on this thread, core/base/cancellation.h); on
  // failure last_error() holds the reason in the user's words
  // (reason::of_exception).
  bool build(const CompositionRequest& request);
  const std::string& last_error() const { return last_error_; }

 private:
  // One entry of the request that the store holds. Replaced layers keep
  // their entry, so every entry takes part in the rate and length rules.
  struct Entry {
    int index = 0;  // in the request, for progress
    std::string id;
    std::string name;
    StoredAudio stored;
    Value position;
    double gain = 1.0;
    // Progress stages already reported: each is reported once, whatever
    // the number of passes.
    bool loading_reported = false;
    bool resampling_reported = false;
    bool processed_reported = false;
  };
  // One layer: named where its name first appears, made from the last entry
  // with that name.
  struct Layer {
    std::string name;
    std::size_t entry = 0;
  };

  bool run(const CompositionRequest& request);
  void collect_entries(const CompositionRequest& request);
  std::string write_pass(const CompositionRequest& request);
  // Each layer's length at the export rate under the length rule.
  std::vector<std::size_t> layer_lengths() const;
  std::size_t entry_length(const Entry& entry) const;
  AudioBufferPtr make_layer(const CompositionRequest& request, std::size_t layer, std::size_t frames);
  AudioBufferPtr entry_audio_through(const CompositionRequest& request, std::size_t entry);
  AudioBufferPtr process_entry(const CompositionRequest& request, std::size_t entry);
  AudioBufferPtr convert_rate(std::size_t entry);
  AudioBufferPtr fit_length(const Layer& layer, AudioBufferPtr audio, std::size_t frames) const;
  ValueMap scene_metadata(const CompositionRequest& request) const;

  StoredAudioLookup lookup_;
  AudioConverters converters_;
  LayeredExportFunction exporter_;
  std::string last_error_;

  int export_rate_ = 0;
  std::string length_handling_;
  std::vector<Entry> entries_;
  std::vector<Layer> layers_;  // in the order their names first appeared
  // Entries before this one follow a rate change: they must reach the
  // export rate, or the export fails.
  std::size_t strict_before_ = 0;
  // Entries converted in the current pass, and converted entries whose
  // layer comes later in the file (only when export names repeat).
  std::size_t processed_ = 0;
  std::map<std::size_t, AudioBufferPtr> made_ahead_;
};

}  // namespace qiro
