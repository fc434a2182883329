/*
 * Keeps the sample store: loaded records by source id, the load history and the last export error,
 * all guarded by samples_mutex_. Decoding goes through loader_ outside that lock, and only the
 * history append and the storing of the record take it. add_loaded_audio then stamps name, id and
 * filepath onto the decoded record before storing it. A batch hands all paths to a BatchDecoder
 * and adds each item in index order. Readers return copies under the lock, and edits run a change
 * on the stored record while holding it. SamplerBridge layers per-source accessors on the same
 * calls.
 */
#include "integration/sampler_bridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/paths.h"
#include "core/base/py_format.h"
#include "integration/audio_decoders.h"
#include "integration/level_normalization.h"
#include "integration/sample_record.h"

namespace qiro {

namespace {

// The same logger name the loader logs under, so a load's messages and the store's appear
// together.
Logger& logger() { return get_logger("integration.sampler_bridge"); }

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A random version-4 UUID in canonical hyphenated form.
std::string new_source_id() {
  // One generator per thread, seeded from random_device on that thread's first id, so concurrent
  // adds need no lock around it.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uint64_t high = bits(generator);
  std::uint64_t low = bits(generator);
  // Forces bits 12-15 of high, which print as the first digit of the third group, to 4.
  high = (high & ~0xF000ULL) | 0x4000ULL;                // version 4
  // Forces the top two bits of low to binary 10, so the fourth group always starts with 8, 9, a or
  // b.
  low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // RFC 4122 variant
  // The 128 bits print as 8-4-4-4-12 hex digits: high yields its top 32 bits, then two 16-bit
  // groups; low yields its top 16 bits, then its low 48.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                     low & 0xFFFFFFFFFFFFULL);
}

}  // namespace

void TransparentSamplerBridge::log_decoder_availability(const DecoderAvailability& decoders) {
  // The once_flag is static, so it belongs to the process and not to a bridge: only the first
  // bridge constructed logs, with its own decoder choice, and later bridges log nothing here.
  static std::once_flag once;
  std::call_once(once, [&] {
    if (decoders.primary) {
      logger().info("libsndfile available: {}", sndfile_version_text());
    } else {
      logger().warning("libsndfile not available - limited format support");
    }
    if (decoders.fallback) {
      logger().info("FFmpeg fallback decoder available: {}", ffmpeg_version_text());
    } else {
      logger().warning("FFmpeg fallback decoder not available - very limited format support");
    }
  });
}

TransparentSamplerBridge::TransparentSamplerBridge(DecoderAvailability decoders)
    : loader_(decoders), converters_(AudioConverters::standard()), layered_export_(standard_layered_export()) {
  log_decoder_availability(loader_.decoders());
  logger().info("Transparent Sampler Bridge initialized - quality preservation first");
}

TransparentSamplerBridge::~TransparentSamplerBridge() = default;

void TransparentSamplerBridge::set_error_box(ErrorBoxHook error_box) { error_box_ = std::move(error_box); }

void TransparentSamplerBridge::set_decoded_size_limit(std::uint64_t bytes) {
  // The loader's limit is fixed at construction, so a new loader is built, carrying over the
  // decoder choice.
  loader_ = SampleLoader(loader_.decoders(), bytes);
}

void TransparentSamplerBridge::set_audio_converters(AudioConverters converters) { converters_ = std::move(converters); }

void TransparentSamplerBridge::set_layered_export(LayeredExportFunction exporter) {
  layered_export_ = std::move(exporter);
}

void TransparentSamplerBridge::show_error_box(const std::string& title, const std::string& text) const {
  // Without a hook the failure is only logged at debug level; add_loaded_audio has already logged
  // it as an error.
  if (!error_box_) {
    logger().debug("No error box installed: {}", title);
    return;
  }
  try {
    error_box_(title, text);
  } catch (...) {
    // The message is already logged; a box that cannot be shown changes nothing.
  }
}

// ---------------------------------------------------------------- loading

std::pair<bool, std::string> TransparentSamplerBridge::validate_audio_file(const std::string& filepath) const {
  return loader_.validate(filepath);
}

LoadResult TransparentSamplerBridge::load_audio_file(const std::string& filepath) {
  // The decode runs without the lock; only the history append takes it, so loads on several
  // threads decode in parallel. A failure has no history entry and leaves the history unchanged.
  LoadResult result = loader_.load(filepath);
  if (result.history_entry) {
    std::lock_guard lock(samples_mutex_);
    load_history_.push_back(*result.history_entry);
  }
  return result;
}

std::optional<std::string> TransparentSamplerBridge::add_audio_to_project(const std::string& filepath,
                                                                          const std::optional<std::string>& source_id,
                                                                          const std::optional<std::string>& name) {
  return add_loaded_audio(filepath, load_audio_file(filepath), source_id, name);
}

std::vector<std::optional<std::string>> TransparentSamplerBridge::add_audio_files(
    const std::vector<SourceToAdd>& sources, const BatchLoadHooks& hooks, std::size_t workers) {
  std::vector<std::string> paths;
  paths.reserve(sources.size());
  for (const SourceToAdd& source : sources) paths.push_back(source.filepath);
  std::vector<std::optional<std::string>> ids(sources.size());
  // The decoder gets every path and the worker count up front; items are then taken and added
  // strictly in index order.
  BatchDecoder decoder(loader_, std::move(paths), workers);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (hooks.reaching) hooks.reaching(i);
    BatchDecoder::Decoded decoded = decoder.take(i, hooks.idle);
    try {
      std::function<std::optional<std::string>()> locate;
      // The lambda captures i by reference; it is only called inside add_decoded_audio for this
      // same i.
      if (hooks.locate_missing) locate = [&] { return hooks.locate_missing(i); };
      ids[i] = add_decoded_audio(sources[i], std::move(decoded), locate);
    } catch (const std::exception& e) {
      // Without a failed hook the exception escapes and ends the whole batch; with one, this
      // item's id stays none and the loop goes on.
      if (!hooks.failed) throw;
      hooks.failed(i, e);
    }
    // A false from added stops the batch; later ids stay none and their decoded items are never
    // taken.
    if (hooks.added && !hooks.added(i, ids[i])) break;
  }
  return ids;
}

std::optional<std::string> TransparentSamplerBridge::add_decoded_audio(
    const SourceToAdd& source, BatchDecoder::Decoded decoded,
    const std::function<std::optional<std::string>()>& locate_missing) {
  std::string filepath = source.filepath;
  LoadResult loaded;
  if (decoded.missing && locate_missing) {
    const std::optional<std::string> located = locate_missing();
    // When no replacement path is given, the item is skipped without an error box or history
    // entry, and its id stays none.
    if (!located) return std::nullopt;
    filepath = *located;
    loaded = load_audio_file(filepath);  // rare: decoded here, on the calling thread
  } else if (decoded.missing) {
    loaded = load_audio_file(filepath);  // fails as a single add would
  } else {
    // Replays the messages logged while this item was decoded, on this thread, ahead of the add's
    // own messages.
    decoded.log.replay();
    loaded = std::move(decoded.result);
    // This decode went through loader_ directly rather than load_audio_file, so its history entry
    // is appended here.
    if (loaded.history_entry) {
      std::lock_guard lock(samples_mutex_);
      load_history_.push_back(*loaded.history_entry);
    }
  }
  return add_loaded_audio(filepath, loaded, source.source_id, source.name);
}

std::optional<std::string> TransparentSamplerBridge::add_loaded_audio(const std::string& filepath,
                                                                      const LoadResult& loaded,
                                                                      const std::optional<std::string>& source_id,
                                                                      const std::optional<std::string>& name) {
  const std::string file_name = file_name_of(filepath);
  if (!loaded.success) {
    const Value* error = loaded.record.get("error");
    const std::string error_msg = error ? error->str() : "Unknown error";
    logger().error("Cannot add {}: {}", file_name, error_msg);
    show_error_box("Cannot Load Audio File", fmt::format("Failed to load: {}\n\n{}", file_name, error_msg));
    return std::nullopt;
  }

  // value_or evaluates its argument first, so a fresh id is generated even when the caller gives
  // one, and is then discarded.
  const std::string id = source_id.value_or(new_source_id());
  const std::string display_name = name.value_or(stem_of(file_name));
  // The copy shares the decoded buffer rather than duplicating samples, since audio_data holds a
  // shared buffer handle.
  ValueMap stored = loaded.record;
  stored.set(sample_record::kName, display_name);
  stored.set(sample_record::kId, id);
  // The path actually loaded, which after locate_missing differs from the source's original path.
  stored.set(sample_record::kFilepath, filepath);
  {
    std::lock_guard lock(samples_mutex_);
    loaded_samples_.set(id, std::move(stored));
  }
  // Read from loaded.record because stored has been moved into the map.
  const Value* quality = loaded.record.get(sample_record::kQualityPreserved);
  const bool preserved = quality != nullptr && quality->is_bool() && quality->as_bool();
  logger().info("Added '{}' as '{}' - {}", display_name, id,
                preserved ? "Quality preserved" : "Some conversion applied");
  return id;
}

// ---------------------------------------------------------------- reading

std::optional<ValueMap> TransparentSamplerBridge::get_sample_info(const std::string& sample_id) const {
  std::lock_guard lock(samples_mutex_);
  const ValueMap* record = loaded_samples_.get(sample_id);
  // A copy of the record taken under the lock; its buffer handle still points at the stored
  // samples.
  return record ? std::optional<ValueMap>(*record) : std::nullopt;
}

std::optional<Value> TransparentSamplerBridge::record_value(const std::string& source_id,
                                                            const std::string& key) const {
  std::lock_guard lock(samples_mutex_);
  const ValueMap* record = loaded_samples_.get(source_id);
  if (record == nullptr) return std::nullopt;
  const Value* value = record->get(key);
  // Three outcomes: none for an unknown source, a default Value for a record without the key, else
  // a copy of the value.
  return value ? std::optional<Value>(*value) : std::optional<Value>(Value());
}

double TransparentSamplerBridge::get_audio_duration(const std::string& sample_id) const {
  const std::optional<Value> duration = record_value(sample_id, sample_record::kDuration);
  // An unknown source, a missing duration or a non-number all read as 0.0.
  return duration && duration->is_number() ? duration->to_double() : 0.0;
}

AudioBufferPtr TransparentSamplerBridge::get_audio_data(const std::string& source_id, double start_time,
                                                        std::optional<double> duration) const {
  AudioBufferPtr audio;
  // Used when the record's rate is missing or not an integer.
  std::int64_t rate = 44100;
  {
    std::lock_guard lock(samples_mutex_);
    const ValueMap* record = loaded_samples_.get(source_id);
    if (record == nullptr) return nullptr;
    audio = sample_record::audio_data(*record);
    if (!audio) return nullptr;
    rate = sample_record::sample_rate(*record).value_or(rate);
  }
  // The whole buffer, unsliced, when no duration is given and start is 0, negative or NaN (the
  // negated comparison is true for NaN).
  if (!(start_time > 0.0) && !duration) return audio;
  // Truncates toward zero: start 1.5 s at 48000 Hz gives frame 72000.
  const auto start = static_cast<std::int64_t>(std::trunc(start_time * static_cast<double>(rate)));
  std::int64_t end = static_cast<std::int64_t>(audio->frames());
  // End is measured from the unclamped start, so a negative start shortens the slice once clamped.
  if (duration) end = start + static_cast<std::int64_t>(std::trunc(*duration * static_cast<double>(rate)));
  const auto clamp = [&](std::int64_t frame) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(frame, 0, static_cast<std::int64_t>(audio->frames())));
  };
  // Both ends are clamped into [0, frames], and max keeps end at or after start, so a negative
  // duration yields an empty slice; with 100000 frames, start 72000 and duration 1 s at 48000 Hz,
  // end 120000 clamps to 100000.
  return audio->slice(clamp(start), std::max(clamp(start), clamp(end)));
}

std::vector<ValueMap> TransparentSamplerBridge::get_load_quality_report() const {
  std::lock_guard lock(samples_mutex_);
  // The history only grows: removals and clear_loaded_samples leave it untouched.
  return load_history_;
}

std::vector<std::string> TransparentSamplerBridge::get_supported_formats() const { return loader_.supported_formats(); }

OrderedMap<std::string, ValueMap> TransparentSamplerBridge::loaded_samples() const {
  std::lock_guard lock(samples_mutex_);
  return loaded_samples_;
}

bool TransparentSamplerBridge::has_sample(const std::string& sample_id) const {
  std::lock_guard lock(samples_mutex_);
  return loaded_samples_.contains(sample_id);
}

void TransparentSamplerBridge::clear_loaded_samples() {
  std::lock_guard lock(samples_mutex_);
  loaded_samples_.clear();
}

std::optional<ValueMap> TransparentSamplerBridge::take_sample(const std::string& sample_id) {
  // Moving the record out and erasing its key under one lock means no other thread sees the
  // moved-from record.
  std::lock_guard lock(samples_mutex_);
  ValueMap* record = loaded_samples_.get(sample_id);
  if (record == nullptr) return std::nullopt;
  ValueMap taken = std::move(*record);
  loaded_samples_.erase(sample_id);
  return taken;
}

void TransparentSamplerBridge::restore_sample(const std::string& sample_id, ValueMap record) {
  std::lock_guard lock(samples_mutex_);
  loaded_samples_.set(sample_id, std::move(record));
}

// ---------------------------------------------------------------- removal

bool TransparentSamplerBridge::remove_sample(const std::string& sample_id) {
  const std::optional<ValueMap> record = take_sample(sample_id);
  if (!record) return false;
  // Logs the stored name, or the id when the record has none.
  logger().info("Removed '{}'", sample_record::name_or(*record, sample_id));
  return true;
}

// Only logs; loaded records and history stay as they are.
void TransparentSamplerBridge::cleanup() { logger().info("Transparent Sampler Bridge shutdown - quality preserved"); }

// ---------------------------------------------------------------- editing

bool TransparentSamplerBridge::update_record(const std::string& source_id,
                                             const std::function<void(ValueMap&)>& change) {
  // change runs while samples_mutex_ is held, so its read-modify-write is atomic with respect to
  // other store calls; an exception from it propagates after the lock is released.
  std::lock_guard lock(samples_mutex_);
  ValueMap* record = loaded_samples_.get(source_id);
  if (record == nullptr) return false;
  change(*record);
  return true;
}

void TransparentSamplerBridge::store_audio(ValueMap& record, const AudioBufferPtr& audio,
                                           const std::string& note) const {
  // Both checks come before any key is written, so a throw leaves the record unchanged.
  if (!audio) throw std::invalid_argument("no audio data");
  const Value* rate = record.get(sample_record::kSampleRate);
  if (rate == nullptr) throw std::out_of_range("'sample_rate'");
  const auto frames = static_cast<std::int64_t>(audio->frames());
  record.set(sample_record::kAudioData, audio);
  // Recomputed from the new frame count, e.g. 96000 frames at 48000 Hz gives 2.0 s.
  record.set(sample_record::kDuration, static_cast<double>(frames) / rate->to_double());
  record.set(sample_record::kFrames, frames);
  sample_record::append_modification(record, note);
}

void TransparentSamplerBridge::normalize_audio_levels(const std::vector<std::string>& source_ids) {
  // The buffers are taken under the lock and measured and scaled without it.
  std::vector<LevelSource> sources;
  {
    std::lock_guard lock(samples_mutex_);
    for (const auto& id : source_ids) {
      const ValueMap* record = loaded_samples_.get(id);
      // An unknown id is passed on with a null buffer rather than dropped.
      sources.push_back({id, record ? sample_record::audio_data(*record) : nullptr});
    }
  }
  // The qiro:: qualifier reaches the free function, which this member's own name would otherwise
  // hide.
  qiro::normalize_audio_levels(sources);
}

// ---------------------------------------------------------------- export

bool TransparentSamplerBridge::create_qiro_composition(const std::vector<Value>& sources, const std::string& filename,
                                                       int order, int sample_rate, const Value& listener_position,
                                                       bool distance_gain, const std::string& length_handling,
                                                       CompositionProgress progress_callback) {
  // The lookup locks per call, so the builder runs without the lock held across the whole export.
  StoredAudioLookup lookup = [this](const std::string& id) -> std::optional<StoredAudio> {
    std::lock_guard lock(samples_mutex_);
    const ValueMap* record = loaded_samples_.get(id);
    if (record == nullptr) return std::nullopt;
    StoredAudio stored;
    stored.buffer = sample_record::audio_data(*record);
    // A rate that is not an integer leaves StoredAudio's own default in place.
    if (const auto rate = sample_record::sample_rate(*record)) stored.sample_rate = static_cast<int>(*rate);
    return stored;
  };
  CompositionBuilder builder(std::move(lookup), converters_, layered_export_);
  CompositionRequest request{sources,           filename,      order,           sample_rate,
                             listener_position, distance_gain, length_handling, std::move(progress_callback)};
  const bool written = builder.build(request);
  std::lock_guard lock(samples_mutex_);
  // Set under the same mutex; a successful export clears it.
  last_export_error_ = written ? std::string() : builder.last_error();
  return written;
}

std::string TransparentSamplerBridge::last_export_error() const {
  std::lock_guard lock(samples_mutex_);
  return last_export_error_;
}

// ================================================================ SamplerBridge

std::vector<std::string> SamplerBridge::get_sources() const { return loaded_samples().keys(); }

AudioBufferPtr SamplerBridge::get_source_audio(const std::string& source_id) const {
  const std::optional<Value> data = record_value(source_id, sample_record::kAudioData);
  // None both for an unknown source and for a record whose audio_data is missing or not a buffer.
  return data && data->is_audio() ? data->as_audio() : nullptr;
}

std::optional<int> SamplerBridge::get_source_sample_rate(const std::string& source_id) const {
  const std::optional<Value> rate = record_value(source_id, sample_record::kSampleRate);
  if (!rate) return std::nullopt;
  // None only for an unknown source; a record without an integer rate reads as 44100.
  return rate->is_int() ? static_cast<int>(rate->as_int()) : 44100;
}

bool SamplerBridge::update_source_audio(const std::string& source_id, const AudioBufferPtr& audio_data) {
  // has_sample and update_record lock separately; a source removed in between makes update_record
  // return false.
  if (!has_sample(source_id)) return false;
  try {
    // The time is formatted before the lock is taken, as seconds since the epoch.
    const std::string note = "Audio processed at " + format_real(wall_clock_seconds());
    // store_audio's throws raise out of update_record and are caught below.
    const bool stored = update_record(source_id, [&](ValueMap& record) { store_audio(record, audio_data, note); });
    if (!stored) return false;
    logger().info("Updated audio for {}", source_id);
    return true;
  } catch (const std::exception& e) {
    logger().error("Failed to update audio: {}", e.what());
    return false;
  }
}

bool SamplerBridge::rename_source(const std::string& source_id, const std::string& new_name) {
  if (!has_sample(source_id)) {
    logger().error("Source {} not found for renaming", source_id);
    return false;
  }
  try {
    // Overwritten inside the change, under the lock, so the log and the note show the name
    // actually replaced.
    std::string old_name = source_id;
    const std::string time_text = format_real(wall_clock_seconds());
    const bool renamed = update_record(source_id, [&](ValueMap& record) {
      old_name = sample_record::name_or(record, source_id);
      record.set(sample_record::kName, new_name);
      sample_record::append_modification(record,
                                         fmt::format("Renamed from '{}' to '{}' at {}", old_name, new_name, time_text));
    });
    if (!renamed) return false;
    logger().info("Renamed source {}: '{}' → '{}'", source_id, old_name, new_name);
    return true;
  } catch (const std::exception& e) {
    logger().error("Failed to rename source: {}", e.what());
    return false;
  }
}

std::optional<ValueMap> SamplerBridge::get_source_info(const std::string& source_id) const {
  const std::optional<ValueMap> record = get_sample_info(source_id);
  if (!record) return std::nullopt;
  const auto value_or = [&](const char* field, Value fallback) {
    const Value* value = record->get(field);
    // The fallback applies only to an absent key; a value of another kind is returned as stored.
    return value ? *value : std::move(fallback);
  };
  return ValueMap{{sample_record::kId, value_or(sample_record::kId, source_id)},
                  {sample_record::kName, value_or(sample_record::kName, "Unknown")},
                  {sample_record::kGain, value_or(sample_record::kGain, 1.0)},
                  {sample_record::kPan, value_or(sample_record::kPan, 0.0)}};
}

bool SamplerBridge::set_source_gain(const std::string& source_id, double gain) {
  // No range check on gain; an unknown id returns false.
  return update_record(source_id, [&](ValueMap& record) { record.set(sample_record::kGain, gain); });
}

bool SamplerBridge::set_source_pan(const std::string& source_id, double pan) {
  return update_record(source_id, [&](ValueMap& record) { record.set(sample_record::kPan, pan); });
}

}  // namespace qiro
