#include "integration/composition_builder.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/paths.h"
#include "integration/resampling.h"
#include "integration/time_stretching.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("integration.sampler_bridge"); }

const Value& required_key(const Value& record, const std::string& key) {
  const Value* value = record.get(key);
  if (value == nullptr) throw std::out_of_range(fmt::format("'{}'", key));
  return *value;
}

// A copy of `audio` followed by silence up to `frames` frames.
template <class Sample>
AudioBufferPtr padded(const Sample* samples, const AudioBuffer& audio, std::size_t frames) {
  std::vector<Sample> out(frames * audio.channels(), Sample{0});
  std::copy(samples, samples + audio.sample_count(), out.begin());
  return AudioBuffer::make(std::move(out), audio.channels(), audio.is_one_dimensional());
}

AudioBufferPtr padded_to(const AudioBuffer& audio, std::size_t frames) {
  const auto storage = audio.storage();
  if (audio.sample_type() == SampleType::Float64) {
    return padded(storage->f64() + audio.storage_offset(), audio, frames);
  }
  return padded(storage->f32() + audio.storage_offset(), audio, frames);
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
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
  return [](const LayerAudioMap& layers, const std::string& filename, const LayerPositionMap& positions,
            const ValueMap& metadata, int order, int sample_rate, bool distance_gain) {
    return save_audio_as_qiro(layers, filename, positions, metadata, order, sample_rate, {10.0, 5.0, 10.0},
                              distance_gain);
  };
}

CompositionBuilder::CompositionBuilder(StoredAudioLookup lookup, AudioConverters converters,
                                       LayeredExportFunction exporter)
    : lookup_(std::move(lookup)), converters_(std::move(converters)), exporter_(std::move(exporter)) {}

bool CompositionBuilder::build(const CompositionRequest& request) {
  last_error_.clear();
  layers_.clear();
  entries_.clear();
  try {
    return run(request);
  } catch (const std::exception& e) {
    last_error_ = e.what();
    logger().exception("QIRO export failed: {}", e.what());
  } catch (...) {
    last_error_ = "unknown error";
    logger().error("QIRO export failed: {}", last_error_);
  }
  layers_.clear();
  return false;
}

bool CompositionBuilder::run(const CompositionRequest& request) {
  logger().info("Creating QIRO composition: {}", request.filename);
  logger().info("Settings: Order={}, Sample Rate={}Hz", request.order, request.sample_rate);
  logger().debug("Listener position: {}", request.listener_position.str());
  logger().debug("Distance gain: {}", request.distance_gain ? "ON" : "OFF");
  logger().debug("Length handling: {}", request.length_handling);

  export_rate_ = request.sample_rate;
  for (std::size_t i = 0; i < request.sources.size(); ++i) {
    add_entry(request, static_cast<int>(i), request.sources[i]);
  }
  if (layers_.empty()) {
    last_error_ = "No audio sources available for export";
    logger().error("{}", last_error_);
    return false;
  }
  align_rates();
  align_lengths(request.length_handling);

  LayerAudioMap audio;
  LayerPositionMap positions;
  std::vector<Value> names;
  for (const Layer& layer : layers_) {
    audio.set(layer.name, layer.audio);
    positions.set(layer.name, layer.position);
    names.emplace_back(layer.name);
  }
  const std::string output_path = exporter_(audio, request.filename, positions, scene_metadata(request), request.order,
                                            export_rate_, request.distance_gain);
  logger().info("QIRO composition saved: {}", output_path);
  logger().debug("Layer names in QIRO file: {}", Value::list(std::move(names)).repr());
  layers_.clear();
  return true;
}

void CompositionBuilder::add_entry(const CompositionRequest& request, int index, const Value& source) {
  const std::string& source_id = required_key(source, "id").as_text();
  const Value* export_name_value = source.get("export_name");
  const std::string export_name = export_name_value ? export_name_value->str() : source_id;

  const std::optional<StoredAudio> stored = lookup_(source_id);
  if (!stored || !stored->buffer) {
    logger().warning("Source '{}' not found in loaded samples", source_id);
    return;
  }
  const Value& position = required_key(source, "position");
  const auto progress = [&](const char* stage) {
    if (request.progress_callback) request.progress_callback(index, export_name, stage);
  };
  progress("Loading");

  AudioBufferPtr audio = stored->buffer;
  if (stored->sample_rate != export_rate_) {
    logger().info("Source '{}': {}Hz -> {}Hz", export_name, stored->sample_rate, export_rate_);
    progress("Resampling");
    if (AudioBufferPtr converted = convert_rate(export_name, *stored)) audio = std::move(converted);
  }

  const std::size_t frames = audio->frames();
  Layer layer{export_name, *stored, std::move(audio), export_rate_, position};
  auto same_name = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.name == export_name; });
  if (same_name != layers_.end()) {
    *same_name = std::move(layer);
  } else {
    layers_.push_back(std::move(layer));
  }
  entries_.push_back({stored->buffer->frames(), stored->sample_rate, frames, export_rate_});
  logger().debug("Added source '{}' (was '{}') at position {} ({} samples)", export_name, source_id, position.str(),
                 frames);
  progress("Processed");
}

// The converted buffer, or nullptr when the source keeps its own rate, which
// then becomes the export rate.
AudioBufferPtr CompositionBuilder::convert_rate(const std::string& export_name, const StoredAudio& stored) {
  if (!converters_.resample) {
    logger().warning("No resampler available: '{}' cannot be resampled", export_name);
  } else {
    try {
      AudioBufferPtr converted = converters_.resample(*stored.buffer, stored.sample_rate, export_rate_);
      logger().debug("Resampled '{}' successfully", export_name);
      return converted;
    } catch (const std::exception& e) {
      logger().error("Resample failed for '{}': {}", export_name, e.what());
    }
  }
  logger().info("Preserving original sample rate: {}Hz", stored.sample_rate);
  export_rate_ = stored.sample_rate;
  return nullptr;
}

// When a source could not be converted, its rate became the export rate after
// earlier layers were made at the rate requested before. Those layers are made
// again from their stored audio at the final rate, so that every layer and the
// file agree; when that is impossible the export fails rather than writing a
// file whose layers play at the wrong speed.
void CompositionBuilder::align_rates() {
  for (Layer& layer : layers_) {
    if (layer.sample_rate == export_rate_) continue;
    if (layer.stored.sample_rate == export_rate_) {
      layer.audio = layer.stored.buffer;
    } else if (converters_.resample) {
      logger().info("Source '{}': {}Hz -> {}Hz", layer.name, layer.stored.sample_rate, export_rate_);
      layer.audio = converters_.resample(*layer.stored.buffer, layer.stored.sample_rate, export_rate_);
    } else {
      throw std::runtime_error(fmt::format("Source '{}' is at {}Hz and cannot be converted to the export rate {}Hz",
                                           layer.name, layer.stored.sample_rate, export_rate_));
    }
    layer.sample_rate = export_rate_;
  }
  for (Entry& entry : entries_) {
    if (entry.sample_rate == export_rate_) continue;
    entry.length = resampled_length(entry.stored_frames, entry.stored_rate, export_rate_);
    entry.sample_rate = export_rate_;
  }
}

void CompositionBuilder::align_lengths(const std::string& length_handling) {
  if (entries_.size() < 2) return;
  const auto [shortest, longest] = std::minmax_element(
      entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.length < b.length; });
  const std::size_t min_length = shortest->length;
  const std::size_t max_length = longest->length;

  if (length_handling == "trim") {
    logger().info("Trimming all sources to {} samples", min_length);
    for (Layer& layer : layers_) {
      if (layer.audio->frames() > min_length) layer.audio = layer.audio->slice(0, min_length);
    }
  } else if (length_handling == "pad") {
    logger().info("Padding shorter sources to {} samples", max_length);
    pad_layers(max_length);
  } else if (length_handling == "stretch") {
    logger().info("Time-stretching all sources to {} samples", max_length);
    if (!converters_.stretch) {
      logger().warning("Time-stretching unavailable - padding shorter sources with silence instead");
      pad_layers(max_length);
      return;
    }
    for (Layer& layer : layers_) {
      const std::size_t frames = layer.audio->frames();
      if (frames == max_length) continue;
      const double ratio = static_cast<double>(max_length) / static_cast<double>(frames);
      layer.audio = converters_.stretch(*layer.audio, export_rate_, max_length);
      logger().debug("Stretched '{}' by {:.2f}x", layer.name, ratio);
    }
  }
}

void CompositionBuilder::pad_layers(std::size_t max_length) {
  for (Layer& layer : layers_) {
    const std::size_t frames = layer.audio->frames();
    if (frames >= max_length) continue;
    layer.audio = padded_to(*layer.audio, max_length);
    logger().debug("Padded '{}' with {} samples of silence", layer.name, max_length - frames);
  }
}

ValueMap CompositionBuilder::scene_metadata(const CompositionRequest& request) const {
  ValueMap metadata;
  metadata.set("title", stem_of(file_name_of(request.filename)));
  metadata.set("created_by", "QIRO Studio");
  metadata.set("listener_spawn_position", request.listener_position);
  metadata.set("source_count", static_cast<std::int64_t>(layers_.size()));
  metadata.set("creation_time", local_time_text());
  return metadata;
}

}  // namespace qiro
