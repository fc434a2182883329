#pragma once
// The sample store: the decoded audio of every source in the scene, kept
// exactly as the file holds it (own rate, own channels, floating point).
//
// TransparentSamplerBridge keeps one sample record per source id in
// `loaded_samples` (insertion order) and builds the .qiro composition.
// SamplerBridge adds the editing operations. The store's jobs that need none
// of its state live beside it: loading a file (sample_loader.h), evening out
// levels (level_normalization.h) and building the composition
// (composition_builder.h).
//
// The store keeps audio, nothing of the scene: it neither registers sources
// with the source registry nor announces anything. The scene model
// (scene_model.h) is the one writer of both and announces every change; the
// store's order is not the scene's order.
//
// A sample record is a ValueMap; sample_record.h lists its keys and gives
// typed accessors.
//
// Threads. Operations run on the GUI thread, except normalize_audio_levels
// and create_qiro_composition, which the export runs on its worker thread.
// `loaded_samples` is guarded by one lock, held only for one lookup or change;
// buffers are taken under it and worked on afterwards. Decoding runs outside
// the lock.

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/ordered_map.h"
#include "core/base/value.h"
#include "integration/batch_decoder.h"
#include "integration/composition_builder.h"
#include "integration/sample_loader.h"
#include "integration/sample_record.h"
#include "integration/sampler_hooks.h"

namespace qiro {

class TransparentSamplerBridge {
 public:
  static constexpr std::uintmax_t kMaxFileBytes = SampleLoader::kMaxFileBytes;
  static constexpr double kMaxDurationSeconds = SampleLoader::kMaxDurationSeconds;
  static constexpr const char* kPrimaryLoadMethod = SampleLoader::kPrimaryLoadMethod;
  static constexpr const char* kFallbackLoadMethod = SampleLoader::kFallbackLoadMethod;

  explicit TransparentSamplerBridge(DecoderAvailability decoders = {});
  virtual ~TransparentSamplerBridge();
  TransparentSamplerBridge(const TransparentSamplerBridge&) = delete;
  TransparentSamplerBridge& operator=(const TransparentSamplerBridge&) = delete;

  // Logs, once per process, which decoders are available. The program's
  // loading step calls it so the records come before the banner.
  static void log_decoder_availability(const DecoderAvailability& decoders = {});

  // Loads and stores one file; the new source id, or none when the file
  // cannot be loaded (the error box shows why).
  std::optional<std::string> add_audio_to_project(const std::string& filepath,
                                                  const std::optional<std::string>& source_id = std::nullopt,
                                                  const std::optional<std::string>& name = std::nullopt);

  // One source of a batch load (add_audio_files), as for add_audio_to_project.
  struct SourceToAdd {
    std::string filepath;
    std::optional<std::string> source_id;
    std::optional<std::string> name;
  };
  // The caller's part of a batch load; every hook runs on the calling thread,
  // in list order, and may throw (the load then stops and the decoded rest is
  // dropped).
  struct BatchLoadHooks {
    // Before source i is registered or reported as failed.
    std::function<void(std::size_t index)> reaching;
    // Source i's file does not exist (nothing was decoded for it): a path to
    // load instead, or none to skip it. Without this hook the missing file
    // fails as add_audio_to_project fails.
    std::function<std::optional<std::string>(std::size_t index)> locate_missing;
    // After source i: its id, or none (failed or skipped). False cancels the
    // rest of the load.
    std::function<bool(std::size_t index, const std::optional<std::string>& id)> added;
    // When set, an exception while adding source i goes here and the load
    // goes on with the next source; otherwise it ends the load.
    std::function<void(std::size_t index, const std::exception& error)> failed;
    // Called about every 20 ms while waiting for a decode.
    std::function<void()> idle;
  };

  // add_audio_to_project for each source in order, with the files decoded in
  // parallel (`workers` threads, 0: one per core). Storing, error boxes, the
  // load history and the log stay in list order on this thread, as if the
  // files were added one after another. The result
  // holds each source's id, or none when it failed, was skipped or was not
  // reached (cancelled).
  std::vector<std::optional<std::string>> add_audio_files(const std::vector<SourceToAdd>& sources,
                                                          const BatchLoadHooks& hooks = {}, std::size_t workers = 0);

  // Installs the error box; by default errors are only logged.
  void set_error_box(ErrorBoxHook error_box);
  // The most bytes a file may decode to (SampleLoader::default_decoded_size_limit
  // unless set); files beyond it are refused. Not while a batch load runs.
  void set_decoded_size_limit(std::uint64_t bytes);
  std::uint64_t decoded_size_limit() const { return loader_.decoded_size_limit(); }

  // A copy of the stored record (its audio buffer shared, not copied).
  std::optional<ValueMap> get_sample_info(const std::string& sample_id) const;
  double get_audio_duration(const std::string& sample_id) const;
  // Frames [start, start + duration) of the stored buffer as a view; the
  // whole buffer when start is 0 and no duration is given.
  AudioBufferPtr get_audio_data(const std::string& source_id, double start_time = 0.0,
                                std::optional<double> duration = std::nullopt) const;
  std::vector<ValueMap> get_load_quality_report() const;
  std::vector<std::string> get_supported_formats() const;
  bool remove_sample(const std::string& sample_id);
  bool remove_source(const std::string& source_id) { return remove_sample(source_id); }
  // Removes a record and hands it over whole (its buffer shared); none when
  // the id is not stored. restore_sample() puts such a record back.
  std::optional<ValueMap> take_sample(const std::string& sample_id);
  void restore_sample(const std::string& sample_id, ValueMap record);
  void cleanup();

  // Every stored record in order (records copied, buffers shared).
  OrderedMap<std::string, ValueMap> loaded_samples() const;
  bool has_sample(const std::string& sample_id) const;
  void clear_loaded_samples();

  // Evens out RMS levels by scaling the shared buffers in place.
  void normalize_audio_levels(const std::vector<std::string>& source_ids);

  // Writes the requested sources as one .qiro file; true when written.
  // Never throws; last_export_error() then holds the reason.
  bool create_qiro_composition(const std::vector<Value>& sources, const std::string& filename, int order,
                               int sample_rate, const Value& listener_position = Value::tuple({0, 0, 0}),
                               bool distance_gain = false, const std::string& length_handling = "pad",
                               CompositionProgress progress_callback = {});
  std::string last_export_error() const;

  // The loader's validation step and the loader itself, which
  // add_audio_to_project uses; load_audio_file also appends the history entry
  // of a successful load to the quality report.
  std::pair<bool, std::string> validate_audio_file(const std::string& filepath) const;
  LoadResult load_audio_file(const std::string& filepath);

  // Test seams: the resampler/time-stretcher and the layered export.
  void set_audio_converters(AudioConverters converters);
  void set_layered_export(LayeredExportFunction exporter);
  // What the composition uses (an export reads them before it leaves the GUI thread).
  const AudioConverters& audio_converters() const { return converters_; }
  const LayeredExportFunction& layered_export() const { return layered_export_; }

 protected:
  // Runs `change` on the stored record under the lock; false when the id is
  // not stored.
  bool update_record(const std::string& source_id, const std::function<void(ValueMap&)>& change);
  std::optional<Value> record_value(const std::string& source_id, const std::string& key) const;
  // Stores a new buffer with its duration and frame count and a change note.
  void store_audio(ValueMap& record, const AudioBufferPtr& audio, const std::string& note) const;

 private:
  void show_error_box(const std::string& title, const std::string& text) const;
  // One source of add_audio_files once its decode is done.
  std::optional<std::string> add_decoded_audio(const SourceToAdd& source, BatchDecoder::Decoded decoded,
                                               const std::function<std::optional<std::string>()>& locate_missing);
  // The part of add_audio_to_project after decoding: reports a failure, or
  // stores the source.
  std::optional<std::string> add_loaded_audio(const std::string& filepath, const LoadResult& loaded,
                                              const std::optional<std::string>& source_id,
                                              const std::optional<std::string>& name);

  SampleLoader loader_;
  mutable std::mutex samples_mutex_;  // guards loaded_samples_, load_history_, last_export_error_
  OrderedMap<std::string, ValueMap> loaded_samples_;
  std::vector<ValueMap> load_history_;
  std::string last_export_error_;

  ErrorBoxHook error_box_;
  AudioConverters converters_;
  LayeredExportFunction layered_export_;
};

class SamplerBridge : public TransparentSamplerBridge {
 public:
  using TransparentSamplerBridge::TransparentSamplerBridge;

  std::vector<std::string> get_sources() const;
  // The stored buffer itself; none when the id is not stored.
  AudioBufferPtr get_source_audio(const std::string& source_id) const;
  std::optional<int> get_source_sample_rate(const std::string& source_id) const;
  // Stores a new buffer for the source (its duration and frames follow);
  // false when the id is not stored or the buffer is missing.
  bool update_source_audio(const std::string& source_id, const AudioBufferPtr& audio_data);
  bool rename_source(const std::string& source_id, const std::string& new_name);
  // {"id", "name", "gain", "pan"} of the record; none when the id is not
  // stored. Position, volume, mute and solo are the scene model's.
  std::optional<ValueMap> get_source_info(const std::string& source_id) const;

  bool set_source_gain(const std::string& source_id, double gain);
  bool set_source_pan(const std::string& source_id, double pan);
};

}  // namespace qiro
