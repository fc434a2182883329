/*
 * Builds a layered composition file from sources in the sample store. build wraps run, turning
 * failures into last_error_ and letting cancellation through. run takes a snapshot of the sources
 * with collect_entries, then repeats write_pass until one pass finishes. Each pass gives the
 * exporter one lazy maker per layer; when the writer calls a maker, entries are converted to the
 * export rate in request order and brought to the common length. A source that cannot be resampled
 * makes its own rate the export rate and throws ExportRateChanged; entries, layers, progress
 * flags, export_rate_ and strict_before_ carry into the next pass, while processed_ and
 * made_ahead_ start over.
 */
#include "integration/composition_builder.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base/cancellation.h"
#include "core/base/failure_reasons.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "integration/resampling.h"
#include "integration/time_stretching.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("integration.sampler_bridge"); }

// A missing key throws std::out_of_range with the quoted key as its text, which build catches.
const Value& required_key(const Value& record, const std::string& key) {
  const Value* value = record.get(key);
  if (value == nullptr) throw std::out_of_range(fmt::format("'{}'", key));
  return *value;
}

// Thrown from inside the layered export when a source keeps its own rate:
// the pass ends, its temporary file goes, and the next pass starts over.
// Deliberately not a std::exception, so nothing on the way mistakes it for a
// failure.
struct ExportRateChanged {};

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the local struct rather than shared static storage. The text is the local
  // date and time as year-month-day hours:minutes:seconds, 19 characters within the 32-byte array.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

AudioConverters AudioConverters::standard() {
  return {[](const AudioBuffer& audio, int from, int to) { return resample_buffer(audio, from, to); },
          [](const AudioBuffer& audio, int rate, std::size_t target) { return stretch_buffer(audio, rate, target); }};
}

LayeredExportFunction standard_layered_export() {
  return [](const StreamedLayers& layers, const std::string& filename, const LayerPositionMap& positions,
            const ValueMap& metadata, int order, int sample_rate, bool distance_gain) {
    return save_streamed_audio_as_qiro(layers, filename, positions, metadata, order, sample_rate, distance_gain);
  };
}

CompositionBuilder::CompositionBuilder(StoredAudioLookup lookup, AudioConverters converters,
                                       LayeredExportFunction exporter)
    : lookup_(std::move(lookup)), converters_(std::move(converters)), exporter_(std::move(exporter)) {}

bool CompositionBuilder::build(const CompositionRequest& request) {
  // Cleared first, so a success leaves no message from an earlier call.
  last_error_.clear();
  try {
    return run(request);
  } catch (const OperationCancelled&) {
    // Cancellation drops the buffers converted ahead and reaches the caller unchanged; every other
    // failure becomes last_error_ and a false result.
    made_ahead_.clear();
    throw;
  } catch (const std::exception& e) {
    last_error_ = reason::of_exception(e);
    logger().exception("QIRO export failed: {}", e.what());
  } catch (...) {
    last_error_ = "unknown error";
    logger().error("QIRO export failed: {}", last_error_);
  }
  made_ahead_.clear();
  return false;
}

bool CompositionBuilder::run(const CompositionRequest& request) {
  logger().info("Creating QIRO composition: {}", request.filename);
  logger().info("Settings: Order={}, Sample Rate={}Hz", request.order, request.sample_rate);
  logger().debug("Listener position: {}", request.listener_position.str());
  logger().debug("Distance gain: {}", request.distance_gain ? "ON" : "OFF");
  logger().debug("Length handling: {}", request.length_handling);

  // export_rate_ starts at the requested rate and may change between passes; strict_before_ at 0
  // means no entry yet has to reach a given rate.
  export_rate_ = request.sample_rate;
  length_handling_ = request.length_handling;
  strict_before_ = 0;
  collect_entries(request);
  // When every source is missing from the store, no layer is left, and that is reported as an
  // error rather than written as an empty file.
  if (layers_.empty()) {
    last_error_ = "No audio sources available for export";
    logger().error("{}", last_error_);
    return false;
  }

  std::string output_path;
  // Each ExportRateChanged ends a pass; the next pass starts with export_rate_ and strict_before_
  // as convert_rate left them.
  while (true) {
    try {
      output_path = write_pass(request);
      break;
    } catch (const ExportRateChanged&) {
      logger().info("Writing the file again from the first layer at {}Hz", export_rate_);
    }
  }
  logger().info("QIRO composition saved: {}", output_path);
  std::vector<Value> names;
  for (const Layer& layer : layers_) names.emplace_back(layer.name);
  logger().debug("Layer names in QIRO file: {}", Value::list(std::move(names)).repr());
  return true;
}

// Reads every entry's stored buffer and rate at the start, so the export
// writes the scene as it stood then.
void CompositionBuilder::collect_entries(const CompositionRequest& request) {
  entries_.clear();
  layers_.clear();
  // entry.index keeps the position in request.sources, so progress names each source by its
  // request position even when missing sources are skipped.
  for (std::size_t i = 0; i < request.sources.size(); ++i) {
    const Value& source = request.sources[i];
    const std::string& source_id = required_key(source, "id").as_text();
    const Value* export_name_value = source.get("export_name");
    const std::string export_name = export_name_value ? export_name_value->str() : source_id;

    std::optional<StoredAudio> stored = lookup_(source_id);
    if (!stored || !stored->buffer) {
      logger().warning("Source '{}' not found in loaded samples", source_id);
      continue;
    }
    Entry entry;
    entry.index = static_cast<int>(i);
    entry.id = source_id;
    entry.name = export_name;
    entry.stored = std::move(*stored);
    entry.position = required_key(source, "position");
    if (const Value* gain = source.get("gain")) {
      if (!gain->is_number()) throw std::invalid_argument(fmt::format("'gain' must be a number, got {}", gain->repr()));
      entry.gain = gain->to_double();
    }
    entries_.push_back(std::move(entry));

    // Layers are keyed by export name, and a later source of the same name takes over the earlier
    // one's layer. Example: sources A 'x', B 'y' and C 'x' give layers x (entry 2) and y (entry
    // 1); entry 0 stays in entries_ and still counts for lengths and rate conversion.
    const std::size_t entry_index = entries_.size() - 1;
    auto same_name =
        std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.name == export_name; });
    if (same_name != layers_.end()) {
      same_name->entry = entry_index;
    } else {
      layers_.push_back({export_name, entry_index});
    }
  }
}

// One attempt at the file at the current export rate.
std::string CompositionBuilder::write_pass(const CompositionRequest& request) {
  // Conversion progress and the look-ahead cache belong to one pass. Lengths are recomputed
  // because they depend on export_rate_.
  processed_ = 0;
  made_ahead_.clear();
  const std::vector<std::size_t> lengths = layer_lengths();
  StreamedLayers streamed;
  LayerPositionMap positions;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const std::size_t frames = lengths[i];
    // A layer's audio is made only when the writer reaches it. The lambda refers to request, which
    // stays valid because exporter_ runs within this call.
    streamed.push_back({layers_[i].name, frames, [this, &request, i, frames] { return make_layer(request, i, frames); },
                        entries_[layers_[i].entry].gain});
    positions.set(layers_[i].name, entries_[layers_[i].entry].position);
  }
  std::string output = exporter_(streamed, request.filename, positions, scene_metadata(request), request.order,
                                 export_rate_, request.distance_gain);
  made_ahead_.clear();
  return output;
}

std::size_t CompositionBuilder::entry_length(const Entry& entry) const {
  const std::size_t frames = entry.stored.buffer->frames();
  if (entry.stored.sample_rate == export_rate_) return frames;
  // resampled_length gives the frame count after conversion, so every length is known before any
  // audio is converted.
  return resampled_length(frames, entry.stored.sample_rate, export_rate_);
}

std::vector<std::size_t> CompositionBuilder::layer_lengths() const {
  std::vector<std::size_t> lengths;
  for (const Layer& layer : layers_) lengths.push_back(entry_length(entries_[layer.entry]));
  if (entries_.size() < 2) return lengths;

  std::size_t min_length = entry_length(entries_.front());
  std::size_t max_length = min_length;
  // The extremes span every entry, including those whose layer another source took over. Example:
  // lengths 100 and 150 give 100 for trim and 150 for pad and stretch; any other rule keeps each
  // layer's own length.
  for (const Entry& entry : entries_) {
    min_length = std::min(min_length, entry_length(entry));
    max_length = std::max(max_length, entry_length(entry));
  }
  if (length_handling_ == "trim") {
    logger().info("Trimming all sources to {} samples", min_length);
    std::fill(lengths.begin(), lengths.end(), min_length);
  } else if (length_handling_ == "pad") {
    logger().info("Padding shorter sources to {} samples", max_length);
    std::fill(lengths.begin(), lengths.end(), max_length);
  } else if (length_handling_ == "stretch") {
    logger().info("Time-stretching all sources to {} samples", max_length);
    // Without a stretcher the lengths still become the maximum; fit_length then leaves the audio
    // short and the writer pads it.
    if (!converters_.stretch) {
      logger().warning("Time-stretching unavailable - padding shorter sources with silence instead");
    }
    std::fill(lengths.begin(), lengths.end(), max_length);
  }
  return lengths;
}

// Called by the writer when it reaches the layer.
AudioBufferPtr CompositionBuilder::make_layer(const CompositionRequest& request, std::size_t layer,
                                              std::size_t frames) {
  return fit_length(layers_[layer], entry_audio_through(request, layers_[layer].entry), frames);
}

// Converts entries in request order up to `entry` (so progress, rate changes
// and failures come in that order) and returns that entry's audio.
AudioBufferPtr CompositionBuilder::entry_audio_through(const CompositionRequest& request, std::size_t entry) {
  if (auto ahead = made_ahead_.find(entry); ahead != made_ahead_.end()) {
    AudioBufferPtr audio = std::move(ahead->second);
    made_ahead_.erase(ahead);
    return audio;
  }
  // Example with the layers above: making layer x asks for entry 2, so entries 0 and 1 are
  // converted first; only entry 1 is kept, and layer y later takes it from the cache.
  for (; processed_ < entry; ++processed_) {
    const std::size_t k = processed_;
    AudioBufferPtr audio = process_entry(request, k);
    // Kept only when a later layer is made from it; a replaced entry is
    // converted only for its rate.
    const bool is_layer = std::any_of(layers_.begin(), layers_.end(), [k](const Layer& l) { return l.entry == k; });
    if (is_layer) made_ahead_[k] = std::move(audio);
  }
  AudioBufferPtr audio = process_entry(request, entry);
  // processed_ never moves back, so the loop above does not convert an entry twice within one
  // pass.
  processed_ = std::max(processed_, entry + 1);
  return audio;
}

AudioBufferPtr CompositionBuilder::process_entry(const CompositionRequest& request, std::size_t index) {
  Entry& entry = entries_[index];
  // Each stage is reported at most once per entry over all passes, because the flags live on the
  // entry and entries_ outlives each pass.
  const auto progress = [&](bool& reported, const char* stage) {
    if (reported) return;
    reported = true;
    if (request.progress_callback) request.progress_callback(entry.index, entry.name, stage);
  };
  progress(entry.loading_reported, "Loading");

  AudioBufferPtr audio = entry.stored.buffer;
  if (entry.stored.sample_rate != export_rate_) {
    logger().info("Source '{}': {}Hz -> {}Hz", entry.name, entry.stored.sample_rate, export_rate_);
    progress(entry.resampling_reported, "Resampling");
    audio = convert_rate(index);
  }
  if (!entry.processed_reported) {
    logger().debug("Added source '{}' (was '{}') at position {} ({} samples)", entry.name, entry.id,
                   entry.position.str(), audio->frames());
  }
  progress(entry.processed_reported, "Processed");
  return audio;
}

// The entry's audio at the export rate. An entry after the last rate change
// that cannot be converted keeps its own rate, which becomes the export rate
// (ExportRateChanged starts the file again). An entry before it must reach
// the rate: when that is impossible the export fails rather than writing a
// file whose layers play at the wrong speed.
AudioBufferPtr CompositionBuilder::convert_rate(std::size_t index) {
  const Entry& entry = entries_[index];
  const StoredAudio& stored = entry.stored;
  // Example: the export is at 48000 Hz and entry 3, at 44100 Hz, fails to convert. The rate
  // becomes 44100 Hz and strict_before_ becomes 3, so in the next pass entries 0 to 2 must reach
  // 44100 Hz, and a failure there ends the export.
  if (index < strict_before_) {
    if (!converters_.resample) {
      throw std::runtime_error(fmt::format("Source '{}' is at {}Hz and cannot be converted to the export rate {}Hz",
                                           entry.name, stored.sample_rate, export_rate_));
    }
    return converters_.resample(*stored.buffer, stored.sample_rate, export_rate_);
  }
  // Without a resampler, or when it throws, the entry falls through and keeps its own rate.
  if (!converters_.resample) {
    logger().warning("No resampler available: '{}' cannot be resampled", entry.name);
  } else {
    try {
      AudioBufferPtr converted = converters_.resample(*stored.buffer, stored.sample_rate, export_rate_);
      logger().debug("Resampled '{}' successfully", entry.name);
      return converted;
    } catch (const std::exception& e) {
      logger().error("Resample failed for '{}': {}", entry.name, e.what());
    }
  }
  logger().info("Preserving original sample rate: {}Hz", stored.sample_rate);
  export_rate_ = stored.sample_rate;
  // Entries before this one were converted to the old rate in the abandoned pass, and they must
  // now reach the new one.
  strict_before_ = index;
  throw ExportRateChanged{};
}

// Brings a layer to its length under the length rule. Padding is left to the
// writer, which continues a short layer in silence.
AudioBufferPtr CompositionBuilder::fit_length(const Layer& layer, AudioBufferPtr audio, std::size_t frames) const {
  const std::size_t have = audio->frames();
  if (have == frames || entries_.size() < 2) return audio;
  // Trim cuts only audio longer than the target; shorter audio falls through and is returned as it
  // is.
  if (length_handling_ == "trim" && have > frames) return audio->slice(0, frames);
  if (length_handling_ == "stretch" && converters_.stretch) {
    // Example: 100 frames stretched to 150 are logged with a ratio of 1.50x.
    const double ratio = static_cast<double>(frames) / static_cast<double>(have);
    AudioBufferPtr stretched = converters_.stretch(*audio, export_rate_, frames);
    logger().debug("Stretched '{}' by {:.2f}x", layer.name, ratio);
    return stretched;
  }
  if ((length_handling_ == "pad" || length_handling_ == "stretch") && have < frames) {
    logger().debug("Padded '{}' with {} samples of silence", layer.name, frames - have);
  }
  return audio;
}

ValueMap CompositionBuilder::scene_metadata(const CompositionRequest& request) const {
  ValueMap metadata;
  // The title is the output file's name without its extension.
  metadata.set("title", stem_of(file_name_of(request.filename)));
  metadata.set("created_by", "QIRO Studio");
  metadata.set("listener_spawn_position", request.listener_position);
  metadata.set("source_count", static_cast<std::int64_t>(layers_.size()));
  metadata.set("creation_time", local_time_text());
  return metadata;
}

}  // namespace qiro
