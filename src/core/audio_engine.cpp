/*
 * Holds the audio sources by id, with their position, volume, mute and play flags, and plays one
 * of them as a stereo preview through an AudioOutput stream. Methods on the GUI side change
 * sources_ and the preview fields, then call publish_preview to hand a snapshot to the realtime
 * callback. render_preview reads only that snapshot and the source's atomic fields. After any
 * change to the previewed id, its audio or the playing flag, publish_preview must run, or the
 * callback keeps playing the previous buffer. The preview stream is opened on the first start and
 * reused while it is active.
 */
#include "core/audio_engine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("core.audio_engine"); }

}  // namespace

void TransparentAudioEngine::log_output_availability(const AudioOutput& output) {
  // The constructor calls this too, so the availability line would repeat for every engine without
  // the once_flag.
  static std::once_flag once;
  std::call_once(once, [&] {
    if (output.available()) {
      logger().info("Audio output library available: {}", output.library_version());
    } else {
      logger().warning("Preview playback disabled: {}", output.unavailable_reason());
    }
  });
}

namespace {

// The exception carries only the quoted key. add_source catches it, logs it and returns false.
const Value& required_key(const ValueMap& record, const std::string& key) {
  const Value* value = record.get(key);
  if (value == nullptr) throw std::out_of_range(fmt::format("'{}'", key));
  return *value;
}

// Exactly three items are accepted. Each is converted with to_double, so integer coordinates are
// taken as well.
std::array<double, 3> position_triple(const Value& position) {
  const auto& items = position.as_list();
  if (items.size() != 3) throw std::invalid_argument("position must have three coordinates");
  return {items[0].to_double(), items[1].to_double(), items[2].to_double()};
}

}  // namespace

// duration and frames are computed from the audio_data member after the move, so `audio` must not
// be null. add_source checks this before constructing.
AudioSource::AudioSource(std::string id, AudioBufferPtr audio, int rate, int channel_count, std::string encoding,
                         std::array<double, 3> where, ValueMap info)
    : source_id(std::move(id)),
      audio_data(std::move(audio)),
      sample_rate(rate),
      channels(channel_count),
      bit_depth(std::move(encoding)),
      position(where),
      format_info(std::move(info)),
      duration(static_cast<double>(audio_data->frames()) / rate),
      frames(static_cast<std::int64_t>(audio_data->frames())) {}

void AudioSource::reset_playback() { current_position.store(0); }

// Seconds become a whole frame index, truncated, then clamped to [0, frames]. For example, 1.5 s
// at 48000 Hz gives 72000. On a 60000-frame buffer that is clamped to 60000, the end, where
// render_preview outputs silence. A negative time gives 0.
void AudioSource::set_position(double seconds) {
  const double target = std::trunc(seconds * sample_rate);
  const auto available = static_cast<double>(audio_data->frames());
  current_position.store(static_cast<std::int64_t>(std::clamp(target, 0.0, available)));
}

// The status callback only logs. It is fed from the realtime thread through status_log_.raise, so
// no logging happens inside the callback itself.
TransparentAudioEngine::TransparentAudioEngine(AudioOutput& output)
    : output_(output), preview_available_(output.available()), status_log_([](unsigned flags) {
        logger().warning("Preview audio callback status: {}", audio_status_text(flags));
      }) {
  log_output_availability(output_);
  logger().info("Transparent Audio Engine initialized - preserving original quality completely");
  if (!preview_available_) logger().warning("Preview playback disabled - audio output library not available");
}

TransparentAudioEngine::~TransparentAudioEngine() {
  try {
    close_preview_stream();
  } catch (...) {
    // Nothing may escape a destructor; the stream object closes itself.
  }
}

// The pointer stays valid only while the entry remains in sources_. Removing or replacing the
// entry invalidates it.
AudioSource* TransparentAudioEngine::get_source(const std::string& source_id) const {
  const AudioSourcePtr* entry = sources_.get(source_id);
  return entry ? entry->get() : nullptr;
}

AudioSource* TransparentAudioEngine::find_or_warn(const std::string& source_id, const char* purpose) const {
  AudioSource* source = get_source(source_id);
  if (source == nullptr) logger().warning("Source '{}' not found for {}", source_id, purpose);
  return source;
}

// Any missing key, a null buffer or a bad position is logged and gives false, and nothing is
// stored. The whole audio_data map is kept as the source's format_info.
bool TransparentAudioEngine::add_source(const std::string& source_id, const ValueMap& audio_data,
                                        const Value& position) {
  try {
    AudioBufferPtr buffer = required_key(audio_data, "audio_data").as_audio();
    if (!buffer) throw std::invalid_argument("no audio buffer");
    auto source = std::make_shared<AudioSource>(
        source_id, std::move(buffer), static_cast<int>(required_key(audio_data, "sample_rate").as_int()),
        static_cast<int>(required_key(audio_data, "channels").as_int()),
        required_key(audio_data, "bit_depth").as_text(), position_triple(position), audio_data);
    // The rate is read before `source` is moved into the map, because the log line needs it
    // afterwards.
    const int sample_rate = source->sample_rate;
    sources_.set(source_id, std::move(source));
    // A source re-added under the previewed id must be republished, or the callback keeps the old
    // source and buffer.
    if (preview_source_id_ == source_id) publish_preview();
    logger().info("Added source '{}' preserving {}Hz quality", source_id, sample_rate);
    return true;
  } catch (const std::exception& e) {
    logger().exception("Failed to add source {}: {}", source_id, e.what());
    return false;
  }
}

void TransparentAudioEngine::set_source_position(const std::string& source_id, const Value& position) {
  AudioSource* source = find_or_warn(source_id, "positioning");
  if (source == nullptr) return;
  source->position = position_triple(position);
  logger().debug("Positioned '{}' at {}", source_id, position.str());
}

void TransparentAudioEngine::set_source_volume(const std::string& source_id, double volume) {
  AudioSource* source = find_or_warn(source_id, "volume");
  if (source == nullptr) return;
  // Negative volumes are stored as 0, while the log shows the requested value.
  source->volume.store(std::max(0.0, volume));
  logger().debug("Volume '{}': {:.2f}", source_id, volume);
}

void TransparentAudioEngine::mute_source(const std::string& source_id) {
  AudioSource* source = find_or_warn(source_id, "muting");
  if (source == nullptr) return;
  source->is_muted = true;
  logger().debug("Muted '{}'", source_id);
}

void TransparentAudioEngine::unmute_source(const std::string& source_id) {
  AudioSource* source = find_or_warn(source_id, "unmuting");
  if (source == nullptr) return;
  source->is_muted = false;
  logger().debug("Unmuted '{}'", source_id);
}

void TransparentAudioEngine::set_source_mute(const std::string& source_id, bool muted) {
  if (muted) {
    mute_source(source_id);
  } else {
    unmute_source(source_id);
  }
}

bool TransparentAudioEngine::is_source_muted(const std::string& source_id) const {
  const AudioSource* source = get_source(source_id);
  return source != nullptr && source->is_muted;
}

void TransparentAudioEngine::solo_source(const std::string& source_id) {
  if (find_or_warn(source_id, "soloing") == nullptr) return;
  // Each other source is muted and the soloed one is unmuted. The logged count assumes the id is
  // present, which the check above ensures.
  for (auto& [id, source] : sources_) source->is_muted = id != source_id;
  logger().debug("Soloed '{}' (muted {} others)", source_id, sources_.size() - 1);
}

void TransparentAudioEngine::unsolo_all_sources() {
  for (auto& [id, source] : sources_) source->is_muted = false;
  logger().debug("Unsoloed all sources");
}

bool TransparentAudioEngine::remove_source(const std::string& source_id) {
  if (find_or_warn(source_id, "removal") == nullptr) return false;
  sources_.erase(source_id);
  // Republishing drops the removed source from the snapshot, so preview falls silent.
  if (preview_source_id_ == source_id) publish_preview();
  logger().info("Removed source '{}'", source_id);
  return true;
}

void TransparentAudioEngine::clear_sources() {
  // Each removal goes through remove_source, so it is logged and republished one source at a time.
  for (const auto& id : sources_.keys()) remove_source(id);
  logger().info("Cleared all sources");
}

// Unlike clear_sources, this logs nothing per source. It republishes once, so the preview loses
// its source.
void TransparentAudioEngine::forget_all_sources() {
  sources_.clear();
  publish_preview();
}

// frames and duration are left unchanged here. refresh_source_audio updates them before
// delegating.
bool TransparentAudioEngine::replace_source_audio(const std::string& source_id, AudioBufferPtr audio) {
  AudioSource* source = get_source(source_id);
  if (source == nullptr || !audio) return false;
  source->audio_data = std::move(audio);
  if (preview_source_id_ == source_id) publish_preview();
  return true;
}

bool TransparentAudioEngine::refresh_source_audio(const std::string& source_id, AudioBufferPtr audio) {
  AudioSource* source = get_source(source_id);
  if (source == nullptr || !audio) return false;
  source->frames = static_cast<std::int64_t>(audio->frames());
  // A sample rate of 0 gives a duration of 0 rather than a division.
  source->duration = source->sample_rate > 0 ? static_cast<double>(audio->frames()) / source->sample_rate : 0.0;
  return replace_source_audio(source_id, std::move(audio));
}

void TransparentAudioEngine::play() {
  for (auto& [id, source] : sources_) source->is_playing = true;
  logger().info("Audio playing - quality preserved");
}

void TransparentAudioEngine::pause() {
  for (auto& [id, source] : sources_) source->is_playing = false;
  logger().info("Audio paused - quality preserved");
}

void TransparentAudioEngine::stop() {
  for (auto& [id, source] : sources_) {
    source->reset_playback();
    source->is_playing = false;
  }
  logger().info("Audio stopped - quality preserved");
}

// Every source gets the same time, each clamped to its own length.
void TransparentAudioEngine::seek(double seconds) {
  for (auto& [id, source] : sources_) source->set_position(seconds);
}

// With no sources the result is 0.
double TransparentAudioEngine::get_duration() const {
  double longest = 0.0;
  for (const auto& [id, source] : sources_) longest = std::max(longest, source->duration);
  return longest;
}

bool TransparentAudioEngine::is_source_playing(const std::string& source_id) const {
  const AudioSource* source = get_source(source_id);
  return source != nullptr && source->is_playing;
}

void TransparentAudioEngine::set_position_callback(std::function<void(double)> callback) {
  position_callback_ = std::move(callback);
}

// The preview state is set and published before the stream opens, so the first callback already
// sees the source and its position. If the open fails, playing is cleared and republished.
bool TransparentAudioEngine::start_source_preview(const std::string& source_id, double start_position) {
  AudioSource* source = get_source(source_id);
  if (source == nullptr) return false;
  if (!preview_available_) {
    logger().warning("Cannot start preview: audio output library not available");
    return false;
  }
  preview_source_id_ = source_id;
  preview_time_ = start_position;
  preview_playing_ = true;
  source->set_position(start_position);
  publish_preview();

  // An active stream is reused as it is, at the rate it was opened with.
  if (!preview_stream_ || !preview_stream_->is_active()) {
    if (!open_preview_stream(*source)) {
      preview_playing_ = false;
      publish_preview();
      return false;
    }
    logger().info("Started preview audio stream: {} at {:.2f}s", source_id, start_position);
  }
  logger().debug("Started preview: {} at {:.2f}s", source_id, start_position);
  return true;
}

// Any earlier stream is closed first, so at most one is open. On an exception, the stream pointer
// and the status log are both reset.
bool TransparentAudioEngine::open_preview_stream(const AudioSource& source) {
  try {
    if (preview_stream_) close_preview_stream();
    preview_stream_ = output_.open_stream(
        OutputStreamParameters(static_cast<double>(source.sample_rate), kPreviewFramesPerBuffer), renderer_);
    status_log_.start();
    preview_stream_->start();
    return true;
  } catch (const std::exception& e) {
    logger().error("Failed to start preview audio stream: {}", e.what());
    preview_stream_.reset();
    status_log_.stop();
    return false;
  }
}

void TransparentAudioEngine::close_preview_stream() {
  if (!preview_stream_) return;
  // The stream is moved out first, so preview_stream_ is empty even if stop or close throws.
  auto stream = std::move(preview_stream_);
  try {
    stream->stop();
    stream->close();
    logger().debug("Closed preview audio stream");
  } catch (const std::exception& e) {
    logger().error("Error closing preview stream: {}", e.what());
  }
  stream.reset();
  status_log_.stop();
}

// The stream stays open and the position is kept, so the callback renders silence until playing is
// set again.
void TransparentAudioEngine::pause_source_preview() {
  preview_playing_ = false;
  publish_preview();
  logger().debug("Paused source preview");
}

// After the stream closes, the previewed source is rewound and the id cleared. The published
// snapshot then has no source.
void TransparentAudioEngine::stop_source_preview() {
  close_preview_stream();
  if (preview_source_id_) {
    if (AudioSource* source = get_source(*preview_source_id_)) source->reset_playback();
  }
  preview_source_id_.reset();
  preview_time_ = 0.0;
  preview_playing_ = false;
  publish_preview();
  logger().debug("Stopped source preview");
}

// No republish is needed: current_position is atomic and the callback reads it on every block.
void TransparentAudioEngine::seek_source_preview(double position) {
  if (!preview_source_id_) return;
  AudioSource* source = get_source(*preview_source_id_);
  if (source == nullptr) return;
  preview_time_ = position;
  source->set_position(position);
  logger().debug("Seek preview to {:.2f}s", position);
}

// The block is interleaved stereo, two floats per frame. It advances the same position the
// callback advances.
std::vector<float> TransparentAudioEngine::get_source_preview_sample(std::size_t frame_count) {
  std::vector<float> block(frame_count * 2);
  render_preview(block.data(), frame_count);
  return block;
}

// The snapshot holds its own references to the source and buffer, so the callback can keep reading
// them after the map drops or replaces the entry.
void TransparentAudioEngine::publish_preview() {
  PreviewSnapshot snapshot;
  snapshot.playing = preview_playing_;
  if (preview_source_id_) {
    if (const AudioSourcePtr* entry = sources_.get(*preview_source_id_)) {
      snapshot.source = *entry;
      snapshot.buffer = (*entry)->audio_data;
    }
  }
  preview_snapshot_.publish(std::move(snapshot));
}

void TransparentAudioEngine::PreviewRenderer::render_output(float* out, std::size_t frames,
                                                            unsigned status_flags) noexcept {
  // The flags are only handed to status_log_, which logs them off the realtime thread.
  if (status_flags != 0) engine_.status_log_.raise(status_flags);
  engine_.render_preview(out, frames);
}

namespace {

// Copies `count` frames starting at `first` into stereo output, mapping one
// channel to both sides and keeping the first two of more channels.
template <class Sample>
void copy_as_stereo(const Sample* samples, std::size_t channels, std::size_t first, std::size_t count, Sample gain,
                    float* out) noexcept {
  const Sample* frame = samples + first * channels;
  // A mono source feeds channel 0 to both sides. With two or more channels, channels 0 and 1 are
  // used.
  const std::size_t right = channels == 1 ? 0 : 1;
  for (std::size_t f = 0; f < count; ++f, frame += channels) {
    out[2 * f] = static_cast<float>(frame[0] * gain);
    out[2 * f + 1] = static_cast<float>(frame[right] * gain);
  }
}

}  // namespace

// Copies min(frames, remaining) frames and zero-fills the rest. For example, 512 requested with
// 100 left copies 100 frames, zeroes 412, and moves the position to the end. No snapshot, a paused
// preview, a missing source or buffer, or a position outside [0, total) gives silence. RtPin holds
// the buffer's storage for the length of the read.
void TransparentAudioEngine::render_preview(float* out, std::size_t frames) noexcept {
  const RealtimePublisher<PreviewSnapshot>::Reader reader(preview_snapshot_);
  const PreviewSnapshot* snapshot = reader.get();
  std::size_t taken = 0;
  if (snapshot != nullptr && snapshot->playing && snapshot->source && snapshot->buffer) {
    AudioSource& source = *snapshot->source;
    const AudioBuffer& buffer = *snapshot->buffer;
    std::int64_t position = source.current_position.load();
    const auto total = static_cast<std::int64_t>(buffer.frames());
    if (position >= 0 && position < total) {
      taken = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(frames), total - position));
      const double volume = source.volume.load();
      AudioBuffer::RtPin pin(buffer);
      if (buffer.sample_type() == SampleType::Float64) {
        copy_as_stereo(pin.f64(), buffer.channels(), static_cast<std::size_t>(position), taken, volume, out);
      } else {
        copy_as_stereo(pin.f32(), buffer.channels(), static_cast<std::size_t>(position), taken,
                       static_cast<float>(volume), out);
      }
      // A seek made meanwhile on the GUI thread wins over this advance.
      source.current_position.compare_exchange_strong(position, position + static_cast<std::int64_t>(taken));
    }
  }
  std::fill(out + 2 * taken, out + 2 * frames, 0.0f);
}

// Only logs. The preview stream is closed by the destructor.
void TransparentAudioEngine::cleanup() { logger().info("Transparent Audio Engine cleanup complete"); }

}  // namespace qiro
