#include "integration/sampler_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/audio_engine.h"
#include "core/base/atomic_file.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "core/base/py_format.h"
#include "integration/audio_decoders.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("integration.sampler_bridge"); }

constexpr const char* kComponentName = "TransparentSamplerBridge";
constexpr const char* kAcceptedExtensions[] = {".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".wav"};
constexpr const char* kFallbackConversionNote = "Converted to 32-bit float by the FFmpeg fallback decoder";
constexpr const char* kFallbackHistoryNote = "Decoded by the FFmpeg fallback decoder; some precision may be lost";

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A random version-4 UUID in canonical hyphenated form.
std::string new_source_id() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uint64_t high = bits(generator);
  std::uint64_t low = bits(generator);
  high = (high & ~0xF000ULL) | 0x4000ULL;                // version 4
  low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                     low & 0xFFFFFFFFFFFFULL);
}

std::string too_long_message(double duration_seconds) {
  return fmt::format(
      "Audio file too long: {:.1f} minutes (maximum: 15 minutes)\n\nFor longer audio:\n"
      "• Split into shorter segments\n• This prevents memory exhaustion\n• Spatial audio works best with shorter "
      "sources",
      duration_seconds / 60.0);
}

// Reads the first bytes of a file, as the last validation step. The file
// fault seam stands in for permissions, which tests running as root lack.
std::optional<std::string> first_bytes_problem(const std::string& filepath) {
  int error = 0;
  if (const auto* plan = FileFaultInjector::active_for(filepath); plan && plan->fail_read) {
    error = EACCES;
  } else {
    const int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
    } else {
      char bytes[1024];
      if (::read(fd, bytes, sizeof bytes) < 0) error = errno;
      ::close(fd);
    }
  }
  if (error == 0) return std::nullopt;
  if (error == EACCES || error == EPERM)
    return fmt::format("Permission denied: Cannot read {}", file_name_of(filepath));
  return fmt::format("Cannot read file: [Errno {}] {}: '{}'", error, std::strerror(error), filepath);
}

ValueMap build_record(const DecodedAudio& decoded, const std::string& filepath, const char* load_method,
                      double load_time, bool preserved, std::vector<Value> modifications) {
  const auto frames = static_cast<std::int64_t>(decoded.buffer->frames());
  ValueMap record;
  record.set("audio_data", decoded.buffer);
  record.set("sample_rate", decoded.sample_rate);
  record.set("channels", decoded.channels);
  record.set("bit_depth", decoded.subtype);
  record.set("format", decoded.major_format);
  record.set("duration", static_cast<double>(frames) / decoded.sample_rate);
  record.set("frames", frames);
  record.set("filepath", filepath);
  record.set("load_method", load_method);
  record.set("load_time", load_time);
  record.set("quality_preserved", preserved);
  record.set("modifications", Value::list(std::move(modifications)));
  return record;
}

ValueMap history_entry(const DecodedAudio& decoded, const std::string& filepath, const char* method, bool preserved,
                       double load_time) {
  ValueMap entry;
  entry.set("file", file_name_of(filepath));
  entry.set("method", method);
  entry.set("preserved", preserved);
  entry.set("original_format", fmt::format("{}Hz, {}, {}ch", decoded.sample_rate, decoded.subtype, decoded.channels));
  entry.set("load_time", load_time);
  return entry;
}

double rms_level(const AudioBuffer& audio) {
  const std::size_t n = audio.sample_count();
  if (n == 0) return 0.0;
  const auto storage = audio.storage();
  double sum = 0.0;
  if (audio.sample_type() == SampleType::Float64) {
    const double* p = storage->f64() + audio.storage_offset();
    for (std::size_t i = 0; i < n; ++i) sum += p[i] * p[i];
  } else {
    const float* p = storage->f32() + audio.storage_offset();
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(p[i]) * p[i];
  }
  const double level = std::sqrt(sum / static_cast<double>(n));
  return std::isfinite(level) ? level : 0.0;
}

}  // namespace

void TransparentSamplerBridge::log_decoder_availability(const DecoderAvailability& decoders) {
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
    : StatefulComponent(kComponentName),
      decoders_(decoders),
      converters_(AudioConverters::standard()),
      layered_export_(standard_layered_export()) {
  log_decoder_availability(decoders_);
  register_state_handler("on_audio_data_edited", [this](const StateChange& change) { on_audio_data_edited(change); });
  subscribe_to_state(StateEvent::AUDIO_DATA_EDITED, "on_audio_data_edited");
  logger().info("Transparent Sampler Bridge initialized - quality preservation first");
}

TransparentSamplerBridge::~TransparentSamplerBridge() { cleanup_state_subscriptions(); }

void TransparentSamplerBridge::set_spatial_view(SpatialViewSink* spatial_view) {
  spatial_view_ = spatial_view;
  logger().debug("Connected to spatial view");
}

void TransparentSamplerBridge::set_main_window(SampleStoreHost* main_window) { main_window_ = main_window; }

void TransparentSamplerBridge::set_error_box(ErrorBoxHook error_box) { error_box_ = std::move(error_box); }

void TransparentSamplerBridge::set_audio_converters(AudioConverters converters) { converters_ = std::move(converters); }

void TransparentSamplerBridge::set_layered_export(LayeredExportFunction exporter) {
  layered_export_ = std::move(exporter);
}

TransparentAudioEngine* TransparentSamplerBridge::registry() const {
  return main_window_ ? main_window_->audio_engine() : nullptr;
}

void TransparentSamplerBridge::show_error_box(const std::string& title, const std::string& text) const {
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
  struct stat info {};
  if (::stat(filepath.c_str(), &info) != 0) return {false, fmt::format("File not found: {}", filepath)};

  const std::string suffix = last_extension(file_name_of(filepath));
  const std::string lowered = lower_ascii(suffix);
  const bool accepted = std::any_of(std::begin(kAcceptedExtensions), std::end(kAcceptedExtensions),
                                    [&](const char* extension) { return lowered == extension; });
  if (!accepted) {
    return {false, fmt::format("Unsupported audio format: {}\nSupported: WAV, MP3, FLAC, OGG, M4A, AIFF", suffix)};
  }

  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > kMaxFileBytes) {
    return {false, fmt::format("File too large: {:.1f}MB (maximum: 500MB)\n\nConsider:\n• Trimming the audio\n"
                               "• Converting to a compressed format\n• Splitting into multiple files",
                               static_cast<double>(size) / 1048576.0)};
  }
  if (auto problem = first_bytes_problem(filepath)) return {false, *problem};
  return {true, ""};
}

LoadResult TransparentSamplerBridge::load_audio_file(const std::string& filepath) {
  if (auto [valid, message] = validate_audio_file(filepath); !valid) {
    return {false, ValueMap{{"error", message}}};
  }
  logger().info("Loading audio file: {}", file_name_of(filepath));
  const double started = steady_seconds();

  if (decoders_.primary) {
    if (auto result = decode_primary(filepath, started)) return *result;
  }
  if (decoders_.fallback) {
    if (auto result = decode_fallback(filepath, started)) return *result;
  }
  return load_failure(filepath);
}

// A successful record or the too-long error; none when the decoder cannot
// read the file (the fallback decoder is tried next).
std::optional<LoadResult> TransparentSamplerBridge::decode_primary(const std::string& filepath, double started) {
  const std::string name = file_name_of(filepath);
  try {
    DecodedAudio decoded = decode_with_sndfile(filepath, kMaxDurationSeconds);
    if (decoded.buffer->is_one_dimensional()) {
      logger().debug("Natural mono file: {}", decoded.buffer->shape_text());
    } else {
      logger().debug("Natural {}-channel file: {}", decoded.channels, decoded.buffer->shape_text());
    }
    const double load_time = steady_seconds() - started;
    ValueMap record = build_record(decoded, filepath, kPrimaryLoadMethod, load_time, true, {});
    {
      std::lock_guard lock(samples_mutex_);
      load_history_.push_back(history_entry(decoded, filepath, kPrimaryLoadMethod, true, load_time));
    }
    logger().info("Loaded preserving quality: {}Hz, {}, {}ch ({:.3f}s)", decoded.sample_rate, decoded.subtype,
                  decoded.channels, load_time);
    return LoadResult{true, std::move(record)};
  } catch (const AudioTooLongError& e) {
    return LoadResult{false, ValueMap{{"error", too_long_message(e.duration_seconds())}}};
  } catch (const std::exception& e) {
    logger().warning("libsndfile could not read {}: {}", name, e.what());
  }
  return std::nullopt;
}

// A successful record or the too-long error; none when FFmpeg cannot read it.
std::optional<LoadResult> TransparentSamplerBridge::decode_fallback(const std::string& filepath, double started) {
  const std::string name = file_name_of(filepath);
  logger().info("Trying FFmpeg fallback decoder for {}", name);
  try {
    DecodedAudio decoded = decode_with_ffmpeg(filepath, kMaxDurationSeconds);
    const double load_time = steady_seconds() - started;
    ValueMap record =
        build_record(decoded, filepath, kFallbackLoadMethod, load_time, false, {Value(kFallbackConversionNote)});
    ValueMap entry = history_entry(decoded, filepath, kFallbackLoadMethod, false, load_time);
    entry.set("note", kFallbackHistoryNote);
    {
      std::lock_guard lock(samples_mutex_);
      load_history_.push_back(std::move(entry));
    }
    logger().warning("Loaded {} with the fallback decoder: {}Hz, float32, {}ch ({:.3f}s) - some precision lost", name,
                     decoded.sample_rate, decoded.channels, load_time);
    return LoadResult{true, std::move(record)};
  } catch (const AudioTooLongError& e) {
    return LoadResult{false, ValueMap{{"error", too_long_message(e.duration_seconds())}}};
  } catch (const std::exception& e) {
    logger().error("FFmpeg fallback decoder failed for {}: {}", name, e.what());
  }
  return std::nullopt;
}

LoadResult TransparentSamplerBridge::load_failure(const std::string& filepath) const {
  std::string message = fmt::format("Cannot load {} while preserving quality", file_name_of(filepath));
  if (!decoders_.primary && !decoders_.fallback) {
    message += " - No audio libraries available";
  } else if (!decoders_.primary) {
    message += " - libsndfile would add support for more formats";
  }
  logger().error("{}", message);
  ValueMap available{{"libsndfile", decoders_.primary}, {"ffmpeg", decoders_.fallback}};
  return {false, ValueMap{{"error", message}, {"file", filepath}, {"available_methods", Value(std::move(available))}}};
}

std::optional<std::string> TransparentSamplerBridge::add_audio_to_project(const std::string& filepath,
                                                                          const Value& position,
                                                                          const std::optional<std::string>& source_id,
                                                                          const std::optional<std::string>& name) {
  const std::string file_name = file_name_of(filepath);
  LoadResult loaded = load_audio_file(filepath);
  if (!loaded.success) {
    const Value* error = loaded.record.get("error");
    const std::string error_msg = error ? error->str() : "Unknown error";
    logger().error("Cannot add {}: {}", file_name, error_msg);
    show_error_box("Cannot Load Audio File", fmt::format("Failed to load: {}\n\n{}", file_name, error_msg));
    return std::nullopt;
  }

  const std::string id = source_id.value_or(new_source_id());
  const std::string display_name = name.value_or(stem_of(file_name));
  ValueMap stored = loaded.record;
  stored.set("position", position);
  stored.set("name", display_name);
  stored.set("id", id);
  stored.set("filepath", filepath);
  {
    std::lock_guard lock(samples_mutex_);
    loaded_samples_.set(id, std::move(stored));
  }

  if (spatial_view_) spatial_view_->add_source(id, display_name, position);
  if (TransparentAudioEngine* engine = registry()) {
    if (!engine->add_source(id, loaded.record, position)) logger().warning("Audio engine couldn't add {}", id);
  }

  const ValueMap& record = loaded.record;
  emit_state_change(StateEvent::SOURCE_ADDED, id,
                    ValueMap{{"name", display_name},
                             {"filepath", filepath},
                             {"position", position},
                             {"sample_rate", *record.get("sample_rate")},
                             {"channels", *record.get("channels")},
                             {"duration", *record.get("duration")},
                             {"quality_preserved", *record.get("quality_preserved")}});
  const bool preserved = record.get("quality_preserved")->as_bool();
  logger().info("Added '{}' as '{}' - {}", display_name, id,
                preserved ? "Quality preserved" : "Some conversion applied");
  return id;
}

// ---------------------------------------------------------------- reading

std::optional<ValueMap> TransparentSamplerBridge::get_sample_info(const std::string& sample_id) const {
  std::lock_guard lock(samples_mutex_);
  const ValueMap* record = loaded_samples_.get(sample_id);
  return record ? std::optional<ValueMap>(*record) : std::nullopt;
}

std::optional<Value> TransparentSamplerBridge::record_value(const std::string& source_id,
                                                            const std::string& key) const {
  std::lock_guard lock(samples_mutex_);
  const ValueMap* record = loaded_samples_.get(source_id);
  if (record == nullptr) return std::nullopt;
  const Value* value = record->get(key);
  return value ? std::optional<Value>(*value) : std::optional<Value>(Value());
}

double TransparentSamplerBridge::get_audio_duration(const std::string& sample_id) const {
  const std::optional<Value> duration = record_value(sample_id, "duration");
  return duration && duration->is_number() ? duration->to_double() : 0.0;
}

AudioBufferPtr TransparentSamplerBridge::get_audio_data(const std::string& source_id, double start_time,
                                                        std::optional<double> duration) const {
  AudioBufferPtr audio;
  std::int64_t rate = 44100;
  {
    std::lock_guard lock(samples_mutex_);
    const ValueMap* record = loaded_samples_.get(source_id);
    if (record == nullptr) return nullptr;
    const Value* data = record->get("audio_data");
    if (data == nullptr || !data->is_audio() || !data->as_audio()) return nullptr;
    audio = data->as_audio();
    if (const Value* r = record->get("sample_rate"); r && r->is_int()) rate = r->as_int();
  }
  if (!(start_time > 0.0) && !duration) return audio;
  const auto start = static_cast<std::int64_t>(std::trunc(start_time * static_cast<double>(rate)));
  std::int64_t end = static_cast<std::int64_t>(audio->frames());
  if (duration) end = start + static_cast<std::int64_t>(std::trunc(*duration * static_cast<double>(rate)));
  const auto clamp = [&](std::int64_t frame) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(frame, 0, static_cast<std::int64_t>(audio->frames())));
  };
  return audio->slice(clamp(start), std::max(clamp(start), clamp(end)));
}

std::vector<ValueMap> TransparentSamplerBridge::get_load_quality_report() const {
  std::lock_guard lock(samples_mutex_);
  return load_history_;
}

std::vector<std::string> TransparentSamplerBridge::get_supported_formats() const {
  std::set<std::string> formats;
  if (decoders_.primary) {
    formats.insert({".wav", ".flac", ".aiff", ".au", ".avr", ".caf", ".htk", ".svx", ".mat4", ".mat5", ".pvf", ".sds",
                    ".sd2", ".voc", ".w64", ".xi", ".rf64"});
  }
  if (decoders_.fallback) formats.insert({".mp3", ".m4a", ".ogg", ".wma"});
  return {formats.begin(), formats.end()};
}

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

// ---------------------------------------------------------------- removal

bool TransparentSamplerBridge::remove_sample(const std::string& sample_id) {
  if (!has_sample(sample_id)) return false;
  if (spatial_view_) spatial_view_->remove_source(sample_id);
  std::string name = sample_id;
  {
    std::lock_guard lock(samples_mutex_);
    if (const ValueMap* record = loaded_samples_.get(sample_id)) {
      if (const Value* stored_name = record->get("name")) name = stored_name->str();
    }
    loaded_samples_.erase(sample_id);
  }
  if (TransparentAudioEngine* engine = registry()) engine->remove_source(sample_id);
  emit_state_change(StateEvent::SOURCE_REMOVED, sample_id, ValueMap{{"name", name}});
  logger().info("Removed '{}'", name);
  return true;
}

void TransparentSamplerBridge::cleanup() { logger().info("Transparent Sampler Bridge shutdown - quality preserved"); }

// ---------------------------------------------------------------- editing

bool TransparentSamplerBridge::update_record(const std::string& source_id,
                                             const std::function<void(ValueMap&)>& change) {
  std::lock_guard lock(samples_mutex_);
  ValueMap* record = loaded_samples_.get(source_id);
  if (record == nullptr) return false;
  change(*record);
  return true;
}

void TransparentSamplerBridge::store_audio(ValueMap& record, const AudioBufferPtr& audio,
                                           const std::string& note) const {
  if (!audio) throw std::invalid_argument("no audio data");
  const Value* rate = record.get("sample_rate");
  if (rate == nullptr) throw std::out_of_range("'sample_rate'");
  const auto frames = static_cast<std::int64_t>(audio->frames());
  record.set("audio_data", audio);
  record.set("duration", static_cast<double>(frames) / rate->to_double());
  record.set("frames", frames);
  Value& notes = record["modifications"];
  if (!notes.is_list()) notes = Value::list();
  notes.as_list().emplace_back(note);
}

void TransparentSamplerBridge::on_audio_data_edited(const StateChange& change) {
  if (change.component != "UndoRedo") return;
  const Value* new_data = change.data.get("new_data");
  if (new_data == nullptr || !change.source_id) return;
  const std::string& source_id = *change.source_id;
  if (!new_data->is_audio() || !new_data->as_audio()) return;
  const std::string note = "Undo/Redo at " + format_real(wall_clock_seconds());
  const bool stored =
      update_record(source_id, [&](ValueMap& record) { store_audio(record, new_data->as_audio(), note); });
  if (!stored) return;
  if (main_window_) main_window_->notify_source_update(source_id);
  logger().info("Restored audio data for {} via undo/redo", source_id);
}

void TransparentSamplerBridge::normalize_audio_levels(const std::vector<std::string>& source_ids) {
  if (source_ids.empty()) return;
  logger().info("Normalizing audio levels for {} sources", source_ids.size());

  // Each id once, in list order; the buffers are taken under the lock and
  // measured and scaled without it.
  std::vector<std::pair<std::string, AudioBufferPtr>> buffers;
  {
    std::lock_guard lock(samples_mutex_);
    for (const auto& id : source_ids) {
      if (std::any_of(buffers.begin(), buffers.end(), [&](const auto& b) { return b.first == id; })) continue;
      AudioBufferPtr audio;
      if (const ValueMap* record = loaded_samples_.get(id)) {
        if (const Value* data = record->get("audio_data"); data && data->is_audio()) audio = data->as_audio();
      }
      buffers.emplace_back(id, std::move(audio));
    }
  }
  std::vector<double> levels;
  double sum = 0.0;
  int counted = 0;
  for (const auto& [id, audio] : buffers) {
    levels.push_back(audio ? rms_level(*audio) : 0.0);
    if (levels.back() > 0.0) {
      sum += levels.back();
      ++counted;
    }
  }
  if (counted == 0) {
    logger().warning("No audio data to normalize");
    return;
  }
  const double target = sum / counted;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    if (!(levels[i] > 0.0)) continue;
    const double gain = target / levels[i];
    buffers[i].second->scale_in_place(gain);
    logger().debug("Normalized '{}': gain={:.2f}", buffers[i].first, gain);
  }
  logger().info("Audio level normalization complete");
}

// ---------------------------------------------------------------- export

bool TransparentSamplerBridge::create_qiro_composition(const std::vector<Value>& sources, const std::string& filename,
                                                       int order, int sample_rate, const Value& listener_position,
                                                       bool distance_gain, const std::string& length_handling,
                                                       CompositionProgress progress_callback) {
  StoredAudioLookup lookup = [this](const std::string& id) -> std::optional<StoredAudio> {
    std::lock_guard lock(samples_mutex_);
    const ValueMap* record = loaded_samples_.get(id);
    if (record == nullptr) return std::nullopt;
    StoredAudio stored;
    if (const Value* data = record->get("audio_data"); data && data->is_audio()) stored.buffer = data->as_audio();
    if (const Value* rate = record->get("sample_rate"); rate && rate->is_int()) {
      stored.sample_rate = static_cast<int>(rate->as_int());
    }
    return stored;
  };
  CompositionBuilder builder(std::move(lookup), converters_, layered_export_);
  CompositionRequest request{sources,           filename,      order,           sample_rate,
                             listener_position, distance_gain, length_handling, std::move(progress_callback)};
  const bool written = builder.build(request);
  std::lock_guard lock(samples_mutex_);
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
  const std::optional<Value> data = record_value(source_id, "audio_data");
  return data && data->is_audio() ? data->as_audio() : nullptr;
}

std::optional<int> SamplerBridge::get_source_sample_rate(const std::string& source_id) const {
  const std::optional<Value> rate = record_value(source_id, "sample_rate");
  if (!rate) return std::nullopt;
  return rate->is_int() ? static_cast<int>(rate->as_int()) : 44100;
}

bool SamplerBridge::update_source_audio(const std::string& source_id, const AudioBufferPtr& audio_data) {
  if (!has_sample(source_id)) return false;
  try {
    AudioBufferPtr old_data;
    const std::string note = "Audio processed at " + format_real(wall_clock_seconds());
    const bool stored = update_record(source_id, [&](ValueMap& record) {
      if (const Value* current = record.get("audio_data"); current && current->is_audio()) {
        old_data = current->as_audio();
      }
      store_audio(record, audio_data, note);
    });
    if (!stored) return false;
    emit_state_change(StateEvent::AUDIO_DATA_EDITED, source_id,
                      ValueMap{{"old_data", old_data ? Value(old_data) : Value()}, {"new_data", audio_data}});
    if (main_window()) main_window()->notify_source_update(source_id);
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
    std::string old_name = source_id;
    const std::string time_text = format_real(wall_clock_seconds());
    const bool renamed = update_record(source_id, [&](ValueMap& record) {
      if (const Value* name = record.get("name")) old_name = name->str();
      record.set("name", new_name);
      Value& notes = record["modifications"];
      if (!notes.is_list()) notes = Value::list();
      notes.as_list().emplace_back(fmt::format("Renamed from '{}' to '{}' at {}", old_name, new_name, time_text));
    });
    if (!renamed) return false;
    emit_state_change(StateEvent::SOURCE_RENAMED, source_id, ValueMap{{"old_name", old_name}, {"new_name", new_name}});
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
  const auto value_or = [&](const char* key, Value fallback) {
    const Value* value = record->get(key);
    return value ? *value : std::move(fallback);
  };
  return ValueMap{{"id", value_or("id", source_id)},
                  {"name", value_or("name", "Unknown")},
                  {"position", value_or("position", Value::map({{"x", 0}, {"y", 0}, {"z", 0}}))},
                  {"volume", value_or("volume", 1.0)},
                  {"gain", value_or("gain", 1.0)},
                  {"pan", value_or("pan", 0.0)},
                  {"muted", value_or("muted", false)},
                  {"soloed", value_or("soloed", false)}};
}

bool SamplerBridge::set_source_mute(const std::string& source_id, bool muted) {
  if (!update_record(source_id, [&](ValueMap& record) { record.set("muted", muted); })) return false;
  if (TransparentAudioEngine* engine = registry()) {
    if (muted) {
      engine->mute_source(source_id);
    } else {
      engine->unmute_source(source_id);
    }
  }
  return true;
}

bool SamplerBridge::any_soloed() const {
  const auto samples = loaded_samples();
  return std::any_of(samples.begin(), samples.end(), [](const auto& entry) {
    const Value* soloed = entry.second.get("soloed");
    return soloed && soloed->is_bool() && soloed->as_bool();
  });
}

bool SamplerBridge::set_source_solo(const std::string& source_id, bool soloed) {
  if (!update_record(source_id, [&](ValueMap& record) { record.set("soloed", soloed); })) return false;
  if (TransparentAudioEngine* engine = registry()) {
    if (soloed) {
      engine->solo_source(source_id);
    } else if (!any_soloed()) {
      engine->unsolo_all_sources();
    }
  }
  return true;
}

bool SamplerBridge::set_source_volume(const std::string& source_id, double volume) {
  if (!update_record(source_id, [&](ValueMap& record) { record.set("volume", volume); })) return false;
  if (TransparentAudioEngine* engine = registry()) engine->set_source_volume(source_id, volume);
  return true;
}

bool SamplerBridge::set_source_gain(const std::string& source_id, double gain) {
  return update_record(source_id, [&](ValueMap& record) { record.set("gain", gain); });
}

bool SamplerBridge::set_source_pan(const std::string& source_id, double pan) {
  return update_record(source_id, [&](ValueMap& record) { record.set("pan", pan); });
}

bool SamplerBridge::set_source_position(const std::string& source_id, double x, double y, double z) {
  const bool stored = update_record(source_id, [&](ValueMap& record) {
    record.set("position", Value::map({{"x", x}, {"y", y}, {"z", z}}));
  });
  if (!stored) return false;
  const Value position = Value::position(x, y, z);
  if (TransparentAudioEngine* engine = registry()) engine->set_source_position(source_id, position);
  if (spatial_view()) spatial_view()->update_source_position(source_id, position);
  return true;
}

}  // namespace qiro
