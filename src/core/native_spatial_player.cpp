#include "core/native_spatial_player.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/mono_reduction.h"
#include "core/base/ordered_map.h"
#include "core/base/py_format.h"
#include "core/qiro/codec/math_utils.h"
#include "core/qiro/codec/sound_field_rotation.h"
#include "core/spatial_mix_kernels.h"
#include "integration/resampling.h"

namespace qiro {
namespace {

Logger& logger() { return get_logger("core.native_spatial_player"); }

constexpr double kPi = std::numbers::pi;
constexpr double kMinDistance = 0.001;
constexpr double kGainFloor = 0.01;
constexpr double kLimiterThreshold = 0.9;
// Largest block mixed in one pass; hosts that ask for more get it mixed in
// parts (and limited whole).
constexpr std::size_t kMinScratchFrames = 4096;

double radians(double degrees) { return degrees * (kPi / 180.0); }
double degrees_of(double radians) { return radians * (180.0 / kPi); }

// The listener's head: the look (body) turned first, the tracked head on it.
// The look's roll turns the right ear up; head angles count it down.
Quaternion listened_head(const ListenerRotation& look, const Quaternion& tracked) {
  return normalized(from_head_angles({look.azimuth, look.elevation, -look.roll}) * tracked);
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool all_finite(const Vec3& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

Vec3 position_from(const Value& position, const std::string& name) {
  if (!position.is_list() || position.as_list().size() != 3) {
    throw std::invalid_argument(fmt::format("Source '{}' position must be (x, y, z)", name));
  }
  Vec3 xyz{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& item = position.as_list()[i];
    if (!item.is_number()) throw std::invalid_argument(fmt::format("Source '{}' position must be numeric", name));
    xyz[i] = item.to_double();
  }
  return xyz;
}

// The samples of a one-channel (or one-dimensional) buffer as float32.
std::vector<float> mono_floats(const AudioBuffer& mono) {
  std::vector<float> out(mono.frames());
  const std::shared_ptr<const SampleStorage> storage = mono.storage();
  if (mono.sample_type() == SampleType::Float64) {
    const double* samples = storage->f64() + mono.storage_offset();
    std::transform(samples, samples + out.size(), out.begin(), [](double s) { return static_cast<float>(s); });
  } else {
    const float* samples = storage->f32() + mono.storage_offset();
    std::copy_n(samples, out.size(), out.begin());
  }
  return out;
}

// Asks for `count` floats from `begin` to be brought into the caches.
void prefetch_floats(const float* begin, std::size_t count) noexcept {
  const char* bytes = reinterpret_cast<const char*>(begin);
  constexpr std::size_t kCacheLine = 64;
  for (std::size_t offset = 0; offset < count * sizeof(float); offset += kCacheLine) __builtin_prefetch(bytes + offset);
}

}  // namespace

EarGains spatial_ear_gains(const Vec3& source, const ListenerPose& listener) {
  const double rx = source[0] - listener.position[0];
  const double ry = source[1] - listener.position[1];
  const double rz = source[2] - listener.position[2];
  const double distance = std::max(std::sqrt(rx * rx + ry * ry + rz * rz), kMinDistance);

  const double azimuth = std::atan2(rx, rz) - radians(listener.azimuth_degrees);
  const double elevation = std::asin(std::clamp(ry / distance, -1.0, 1.0)) - radians(listener.elevation_degrees);

  const double distance_gain = 1.0 / std::max(distance, 1.0);
  const double sin_azimuth = std::sin(azimuth);
  const double left_shadow = 1.0 - 0.3 * std::max(0.0, sin_azimuth);
  const double right_shadow = 1.0 - 0.3 * std::max(0.0, -sin_azimuth);
  const double normalised_elevation = elevation / (kPi / 2.0);
  const double pinna = elevation > 0.0 ? 1.0 + 0.2 * normalised_elevation : 1.0 + 0.1 * std::fabs(normalised_elevation);

  const double left = (0.5 + 0.5 * std::cos(azimuth + kPi / 2.0)) * pinna * left_shadow * distance_gain;
  const double right = (0.5 + 0.5 * std::cos(azimuth - kPi / 2.0)) * pinna * right_shadow * distance_gain;
  return {std::max(left, kGainFloor), std::max(right, kGainFloor)};
}

void limit_block(float* samples, std::size_t count) {
  float peak = 0.0f;
  for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
  if (peak > kLimiterThreshold) {
    const double scale = (kLimiterThreshold + (peak - kLimiterThreshold) * 0.1) / peak;
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(samples[i] * scale);
  }
  constexpr float kLimit = static_cast<float>(kLimiterThreshold);
  for (std::size_t i = 0; i < count; ++i) samples[i] = std::clamp(samples[i], -kLimit, kLimit);
}

bool replace_non_finite_samples(float* samples, std::size_t count) noexcept {
  bool replaced = false;
  for (std::size_t i = 0; i < count; ++i) {
    const bool finite = std::isfinite(samples[i]);
    replaced |= !finite;
    samples[i] = finite ? samples[i] : 0.0f;
  }
  return replaced;
}

// A source's audio as the callback plays it: mono float32 at the engine's
// rate. It remembers what it was made from (the buffer, the samples that
// buffer held and their rate), so a later load of the same audio reuses it.
struct NativeSpatialAudioEngine::PreparedAudio {
  AudioBufferPtr source;
  std::shared_ptr<const SampleStorage> storage;
  int source_rate = 0;
  std::vector<float> samples;
  bool resampled = false;
};

// What the binaural renderer remembers of a source between blocks: the gains
// its last block ended on. Only the callback reads or writes it; a layer
// moved or re-levelled (a new table) keeps its voice, so its gains glide on.
// The callback also keeps here what it worked out for the block it renders:
// the samples, the gains they start from and how far those move.
struct NativeSpatialAudioEngine::LayerVoice {
  using Gains = std::array<float, codec::FixedHarmonics::kMaxChannels>;
  Gains gains{};
  bool started = false;
  // This block's.
  const float* block = nullptr;  // null: silent in this block
  std::size_t take = 0;          // frames it has in this block
  bool ramps = false;            // false: its gains stay at `start`
  Gains start{};
  Gains step{};
};

// The binaural head in use.
struct NativeSpatialAudioEngine::HeadSlot {
  std::shared_ptr<BinauralDecoder> decoder;  // none: the panning renderer plays
  codec::FixedHarmonics harmonics{0, codec::AmbisonicNormalization::SN3D};
};

// Where the square block of `degree` starts among the blocks of lower degrees.
constexpr std::size_t rotation_block_offset(int degree) {
  std::size_t sum = 0;
  for (int l = 0; l < degree; ++l) sum += static_cast<std::size_t>((2 * l + 1) * (2 * l + 1));
  return sum;
}

// The head's rotation of the field (directions from the world into the
// head's frame), one square block per degree up to order 7, float32.
struct NativeSpatialAudioEngine::HeadRotation {
  static constexpr int kOrder = codec::FixedHarmonics::kMaxOrder;
  static constexpr std::size_t offset(int degree) { return rotation_block_offset(degree); }
  std::array<float, rotation_block_offset(kOrder + 1)> blocks{};
  bool identity = true;
  std::uint64_t version = 0;

  static HeadRotation identity_rotation() {
    HeadRotation rotation;
    for (int l = 0; l <= kOrder; ++l) {
      const int size = 2 * l + 1;
      for (int i = 0; i < size; ++i) rotation.blocks[offset(l) + static_cast<std::size_t>(i * size + i)] = 1.0f;
    }
    return rotation;
  }
  // out rows = this rotation of `in` rows, degrees 0..order; real-time safe.
  void apply(int order, const float* in, float* out, std::size_t stride, std::size_t frames) const noexcept {
    for (int l = 0; l <= order; ++l) {
      const int size = 2 * l + 1;
      const std::size_t first = static_cast<std::size_t>(l * l);
      const float* block = blocks.data() + offset(l);
      for (int r = 0; r < size; ++r) {
        float* __restrict y = out + (first + static_cast<std::size_t>(r)) * stride;
        std::fill(y, y + frames, 0.0f);
        for (int k = 0; k < size; ++k) {
          const float weight = block[r * size + k];
          if (weight == 0.0f) continue;
          const float* __restrict x = in + (first + static_cast<std::size_t>(k)) * stride;
          for (std::size_t i = 0; i < frames; ++i) y[i] += weight * x[i];
        }
      }
    }
  }
};

// One loaded source.
struct NativeSpatialAudioEngine::Layer {
  std::string name;
  Vec3 position;
  double duration;  // seconds at the source's own rate
  LayerLevels levels;
  double level = 1.0;                          // what is heard: the volume, or 0 when muted or left out by a solo
  std::shared_ptr<const PreparedAudio> audio;  // keeps the samples alive
  const float* samples = nullptr;
  std::size_t length = 0;  // frames at the engine's rate
  std::shared_ptr<LayerVoice> voice;
};

// Immutable once published.
struct NativeSpatialAudioEngine::LayerTable {
  explicit LayerTable(std::vector<Layer> loaded) : layers(std::move(loaded)) { resolve_levels(); }
  // Sets every layer's heard level from all layers' volume, mute and solo.
  void resolve_levels() {
    const bool any_solo = std::any_of(layers.begin(), layers.end(), [](const Layer& l) { return l.levels.solo; });
    for (Layer& layer : layers) {
      const bool heard = !layer.levels.muted && (!any_solo || layer.levels.solo);
      layer.level = heard ? layer.levels.volume : 0.0;
    }
  }
  std::vector<Layer> layers;
};

// Sequence lock for the listener pose: one writer (the GUI thread), one
// reader (the callback) that never waits. Written without standalone fences:
// each field is stored with release and loaded with acquire, so a reader that
// sees any field of a newer write also sees that write's odd sequence number
// when it checks the sequence again, and throws the read away.
class NativeSpatialAudioEngine::PoseChannel {
 public:
  void publish(const ListenerPose& pose) noexcept {
    const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    const std::array<double, 5> values{pose.position[0], pose.position[1], pose.position[2], pose.azimuth_degrees,
                                       pose.elevation_degrees};
    for (std::size_t i = 0; i < values.size(); ++i) fields_[i].store(values[i], std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  // Leaves `pose` unchanged when every attempt met a write in progress.
  void try_read(ListenerPose& pose) const noexcept {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if (before & 1) continue;
      std::array<double, 5> values;
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = fields_[i].load(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) != before) continue;
      pose = {{values[0], values[1], values[2]}, values[3], values[4]};
      return;
    }
  }

 private:
  std::atomic<std::uint64_t> sequence_{0};
  std::array<std::atomic<double>, 5> fields_{};
};

NativeSpatialAudioEngine::NativeSpatialAudioEngine(AudioOutput& output, int sample_rate, int buffer_size)
    : output_(output), sample_rate_(sample_rate), buffer_size_(buffer_size), pose_(std::make_unique<PoseChannel>()) {
  const std::size_t scratch =
      std::max<std::size_t>(kMinScratchFrames, static_cast<std::size_t>(std::max(buffer_size, 1)));
  left_.assign(scratch, 0.0f);
  right_.assign(scratch, 0.0f);
  pose_->publish(callback_pose_);
  bus_stride_ = static_cast<std::size_t>(std::max(buffer_size, 1));
  const std::size_t bus = bus_stride_ * static_cast<std::size_t>(codec::FixedHarmonics::kMaxChannels);
  bus_.assign(bus, 0.0f);
  rotated_.assign(bus, 0.0f);
  faded_.assign(bus, 0.0f);
  ramp_.assign(bus_stride_, 0.0f);
  ramped_.assign(bus_stride_ * kMaxEncodedSignals, 0.0f);
  last_rotation_ = std::make_unique<HeadRotation>(HeadRotation::identity_rotation());
  rotation_.publish(HeadRotation::identity_rotation());
  head_.publish(HeadSlot{});

  log_output_library_status(output_);
  audio_available_ = output_.available();
  if (audio_available_) {
    set_up_output();
  } else {
    logger().warning("Audio output not available - playback will be disabled");
  }
}

// The stream goes first: no callback may pin a table once table_ frees them.
NativeSpatialAudioEngine::~NativeSpatialAudioEngine() { close_stream_quietly(); }

void NativeSpatialAudioEngine::log_output_library_status(AudioOutput& output) {
  static std::once_flag once;
  std::call_once(once, [&output] {
    try {
      if (output.available()) {
        logger().info("Audio output library available: {}", output.library_version());
      } else {
        logger().warning("Audio output library not available - audio playback disabled: {}",
                         output.unavailable_reason());
      }
    } catch (const std::exception& e) {
      logger().exception("Failed to load audio output library: {}", e.what());
    }
  });
}

void NativeSpatialAudioEngine::set_up_output() {
  try {
    const OutputDeviceInfo device = output_.default_output_device();
    logger().info("Audio device found: {}", device.name);
    const int device_rate = static_cast<int>(device.default_sample_rate);
    if (sample_rate_ != device_rate) {
      logger().info("Adjusting sample rate from {}Hz to device native {}Hz", sample_rate_, device_rate);
      sample_rate_ = device_rate;
    }
    logger().info("Audio configured: {}Hz, {} frames buffer", sample_rate_, buffer_size_);
    auto probe =
        output_.open_stream({static_cast<double>(sample_rate_), static_cast<unsigned long>(buffer_size_)}, *this);
    probe->close();
    logger().info("Audio output verified and ready");
  } catch (const std::exception& e) {
    logger().exception("Failed to initialize audio output: {}", e.what());
    mark_output_unavailable();
    logger().warning("Audio playback will be disabled - continuing without sound");
  }
}

std::shared_ptr<NativeSpatialAudioEngine::PreparedAudio> NativeSpatialAudioEngine::make_prepared(
    const AudioBufferPtr& audio, int source_rate, int engine_rate) {
  auto prepared = std::make_shared<PreparedAudio>();
  prepared->source = audio;
  prepared->storage = audio->storage();
  prepared->source_rate = source_rate;
  // The export's reduction, so a source is heard as it is written.
  const AudioBufferPtr mono = reduce_to_mono(audio);
  if (source_rate == engine_rate) {
    prepared->samples = mono_floats(*mono);
  } else {
    prepared->samples = mono_floats(*resample_buffer(*mono, source_rate, engine_rate));
    prepared->resampled = true;
  }
  return prepared;
}

// Prepares every job on up to one thread per core: resampling a minute of
// audio takes tens of milliseconds, and a scene has many sources. The first
// failure is rethrown once every thread is done.
void NativeSpatialAudioEngine::prepare_in_parallel(std::vector<PrepareJob>& jobs) const {
  if (jobs.empty()) return;
  const std::size_t threads = std::min<std::size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      try {
        jobs[i].result = make_prepared(jobs[i].audio, jobs[i].source_rate, sample_rate_);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

std::size_t NativeSpatialAudioEngine::load_sources(const std::vector<SpatialSourceData>& sources_data) {
  report_callback_events();
  struct Entry {
    const SpatialSourceData* record;
    int source_rate;
    Vec3 position;
    std::optional<std::size_t> job;  // the preparation it waits for
    std::shared_ptr<const PreparedAudio> audio;
  };
  std::vector<Entry> entries;
  std::vector<PrepareJob> jobs;
  for (const SpatialSourceData& record : sources_data) {
    if (!record.audio_data) throw std::invalid_argument(fmt::format("Source '{}' has no audio data", record.name));
    if (record.sample_rate < 0)
      throw std::invalid_argument(fmt::format("Source '{}' has sample rate {}", record.name, record.sample_rate));
    Entry entry{&record, record.sample_rate > 0 ? record.sample_rate : sample_rate_,
                position_from(record.position, record.name), std::nullopt, nullptr};
    if (all_finite(entry.position)) {
      // The current scene's audio is reused; audio met twice is prepared once.
      const std::shared_ptr<const SampleStorage> storage = record.audio_data->storage();
      const auto same = [&](const auto& audio, const auto& its_storage, int rate) {
        return audio == record.audio_data && its_storage == storage && rate == entry.source_rate;
      };
      for (const auto& prepared : prepared_) {
        if (same(prepared->source, prepared->storage, prepared->source_rate)) entry.audio = prepared;
      }
      for (std::size_t j = 0; j < jobs.size() && !entry.audio && !entry.job; ++j) {
        if (same(jobs[j].audio, jobs[j].storage, jobs[j].source_rate)) entry.job = j;
      }
      if (!entry.audio && !entry.job) {
        entry.job = jobs.size();
        jobs.push_back({record.audio_data, storage, entry.source_rate, nullptr});
      }
    }
    entries.push_back(std::move(entry));
  }
  prepare_in_parallel(jobs);
  for (const PrepareJob& job : jobs) conversions_done_ += job.result->resampled ? 1 : 0;

  // A layer of the current scene loaded again keeps its voice.
  std::vector<Layer> current;
  if (const RealtimePublisher<LayerTable>::Reader table(table_); table) current = table->layers;
  const auto voice_of = [&](const std::string& name, const std::shared_ptr<const PreparedAudio>& audio) {
    for (const Layer& layer : current)
      if (layer.name == name && layer.audio == audio) return layer.voice;
    return std::make_shared<LayerVoice>();
  };
  OrderedMap<std::string, Layer> by_name;
  struct LoadRecord {
    log::Level level;
    std::string text;
  };
  std::vector<LoadRecord> load_records;
  std::vector<std::shared_ptr<const PreparedAudio>> prepared;
  for (Entry& entry : entries) {
    const SpatialSourceData& record = *entry.record;
    if (!all_finite(entry.position)) {
      load_records.push_back({log::Level::Warning, fmt::format("Skipped source '{}': position {} is not finite",
                                                               record.name, record.position.repr())});
      continue;
    }
    Layer layer;
    layer.name = record.name;
    layer.position = entry.position;
    layer.levels = {std::isfinite(record.volume) ? record.volume : 0.0, record.muted, record.solo};
    layer.audio = entry.job ? jobs[*entry.job].result : entry.audio;
    layer.voice = voice_of(record.name, layer.audio);
    prepared.push_back(layer.audio);
    layer.samples = layer.audio->samples.data();
    layer.length = layer.audio->samples.size();
    layer.duration = static_cast<double>(record.audio_data->frames()) / entry.source_rate;
    load_records.push_back({log::Level::Info, fmt::format("Loaded source '{}' at position {}, duration {:.2f}s",
                                                          record.name, record.position.repr(), layer.duration)});
    by_name.set(record.name, std::move(layer));
  }
  for (const LoadRecord& record : load_records) logger().log(record.level, record.text);

  std::vector<Layer> layers;
  layers.reserve(by_name.size());
  double duration = 0.0;
  for (auto& [name, layer] : by_name) {
    duration = std::max(duration, layer.duration);
    layers.push_back(std::move(layer));
  }
  duration_ = duration;
  logger().info("Total composition duration: {:.2f}s", duration_);
  const std::size_t count = layers.size();
  table_.publish(LayerTable(std::move(layers)));
  // Only what this scene uses stays prepared (the table holds it anyway).
  prepared_ = std::move(prepared);
  non_finite_output_logged_ = false;
  return count;
}

bool NativeSpatialAudioEngine::set_layer_levels(std::string_view name, const LayerLevels& levels) {
  report_callback_events();
  if (!std::isfinite(levels.volume)) return false;
  std::optional<std::size_t> index;
  if (const RealtimePublisher<LayerTable>::Reader table(table_); table) {
    for (std::size_t i = 0; i < table->layers.size() && !index; ++i) {
      if (table->layers[i].name == name) index = i;
    }
  }
  if (!index) return false;
  table_.update([&](LayerTable& table) {
    table.layers[*index].levels = levels;
    table.resolve_levels();
  });
  return true;
}

void NativeSpatialAudioEngine::seek(double seconds) {
  report_callback_events();
  if (!std::isfinite(seconds)) return;
  const auto frame = static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * sample_rate_));
  if (is_playing_) {
    seek_request_.store(frame);
  } else {
    // No callback runs: the clock is this thread's.
    seek_request_.store(-1);
    clock_.store(static_cast<std::uint64_t>(frame));
  }
}

void NativeSpatialAudioEngine::play() {
  report_callback_events();
  if (is_playing_) return;
  if (const RealtimePublisher<LayerTable>::Reader table(table_); !table || table->layers.empty()) return;
  if (!audio_available_) {
    logger().warning("Cannot play: audio output not available");
    return;
  }
  close_stream_quietly();  // the stopped stream of a pause
  try {
    output_stream_ =
        output_.open_stream({static_cast<double>(sample_rate_), static_cast<unsigned long>(buffer_size_)}, *this);
    is_playing_ = true;
    stop_playback_.store(false);
    output_stream_->start();
    logger().info("Started spatial audio playback");
  } catch (const std::exception& e) {
    logger().error("Failed to start playback: {}", e.what());
    mark_output_unavailable();
    is_playing_ = false;
    close_stream_quietly();
  }
}

void NativeSpatialAudioEngine::pause() {
  report_callback_events();
  if (!is_playing_ || !output_stream_) return;
  try {
    output_stream_->stop();
  } catch (const std::exception& e) {
    logger().error("Failed to pause playback: {}", e.what());
  }
  is_playing_ = false;
  logger().info("Paused spatial audio playback");
}

void NativeSpatialAudioEngine::stop() {
  report_callback_events();
  if (!output_stream_) {
    // No callback runs: the clock is this thread's.
    seek_request_.store(-1);
    clock_.store(0);
    return;
  }
  stop_playback_.store(true);
  is_playing_ = false;
  try {
    output_stream_->stop();
    output_stream_->close();
  } catch (const std::exception& e) {
    logger().error("Failed to stop playback: {}", e.what());
  }
  output_stream_.reset();
  // The callback no longer runs: rewinding is safe.
  seek_request_.store(-1);
  clock_.store(0);
  clear_tail_.store(true);
  table_.reclaim();
  logger().info("Stopped spatial audio playback");
}

void NativeSpatialAudioEngine::cleanup() {
  stop();
  logger().info("Audio resources cleaned up");
}

void NativeSpatialAudioEngine::close_stream_quietly() {
  if (!output_stream_) return;
  try {
    if (output_stream_->is_active()) output_stream_->stop();
    output_stream_->close();
  } catch (const std::exception&) {
    // Closing is best effort here; the stream object goes either way.
  }
  output_stream_.reset();
}

bool NativeSpatialAudioEngine::update_layer_position(std::string_view name, const Vec3& position) {
  report_callback_events();
  if (!std::all_of(position.begin(), position.end(), [](double c) { return std::isfinite(c); })) {
    logger().warning("Layer '{}' not moved: position [{}, {}, {}] is not finite", name, format_real(position[0]),
                     format_real(position[1]), format_real(position[2]));
    return false;
  }
  // Only this thread publishes, so the index found here still names the layer.
  std::optional<std::size_t> index;
  if (const RealtimePublisher<LayerTable>::Reader table(table_); table) {
    for (std::size_t i = 0; i < table->layers.size() && !index; ++i) {
      if (table->layers[i].name == name) index = i;
    }
  }
  if (!index) return false;
  table_.update([&](LayerTable& table) { table.layers[*index].position = position; });
  logger().debug("Layer '{}' moved to [{}, {}, {}]", name, format_real(position[0]), format_real(position[1]),
                 format_real(position[2]));
  return true;
}

void NativeSpatialAudioEngine::update_listener_position(double x, double y, double z) {
  report_callback_events();
  if (!all_finite({x, y, z})) {
    refuse_pose_input(PoseInput::Position,
                      fmt::format("listener position [{}, {}, {}]", format_real(x), format_real(y), format_real(z)));
    return;
  }
  pose_refusal_logged_[static_cast<std::size_t>(PoseInput::Position)] = false;
  listener_position_ = {x, y, z};
  publish_pose();
  logger().debug("Listener position: [{}, {}, {}]", format_real(x), format_real(y), format_real(z));
}

void NativeSpatialAudioEngine::update_listener_rotation(double azimuth, double elevation, double roll) {
  report_callback_events();
  if (!all_finite({azimuth, elevation, roll})) {
    refuse_pose_input(PoseInput::Rotation,
                      fmt::format("listener rotation {{'azimuth': {}, 'elevation': {}, 'roll': {}}}",
                                  format_real(azimuth), format_real(elevation), format_real(roll)));
    return;
  }
  pose_refusal_logged_[static_cast<std::size_t>(PoseInput::Rotation)] = false;
  listener_rotation_ = {azimuth, elevation, roll};
  publish_pose();
  publish_rotation();
  logger().debug("Listener rotation: {{'azimuth': {}, 'elevation': {}, 'roll': {}}}", format_real(azimuth),
                 format_real(elevation), format_real(roll));
}

void NativeSpatialAudioEngine::move_listener(double dx, double dy, double dz) {
  report_callback_events();
  const Vec3 moved{listener_position_[0] + dx * kMoveSpeed, listener_position_[1] + dy * kMoveSpeed,
                   listener_position_[2] + dz * kMoveSpeed};
  // The sum is checked, not only the step: a huge finite step overflows.
  if (!all_finite(moved)) {
    refuse_pose_input(PoseInput::Move,
                      fmt::format("listener move [{}, {}, {}]", format_real(dx), format_real(dy), format_real(dz)));
    return;
  }
  pose_refusal_logged_[static_cast<std::size_t>(PoseInput::Move)] = false;
  listener_position_ = moved;
  publish_pose();
}

void NativeSpatialAudioEngine::refuse_pose_input(PoseInput input, const std::string& text) {
  bool& logged = pose_refusal_logged_[static_cast<std::size_t>(input)];
  if (!logged) logger().warning("Ignored non-finite {}; the listener pose stays", text);
  logged = true;
}

void NativeSpatialAudioEngine::set_head_orientation(const Quaternion& head) {
  report_callback_events();
  if (!std::isfinite(head.w) || !all_finite({head.x, head.y, head.z})) return;
  head_orientation_ = normalized(head);
  publish_pose();
  publish_rotation();
}

void NativeSpatialAudioEngine::publish_pose() {
  if (is_identity(head_orientation_)) {
    pose_->publish({listener_position_, listener_rotation_.azimuth, listener_rotation_.elevation});
    return;
  }
  // The panning renderer knows only where the head looks.
  const std::array<double, 3> gaze = rotate(listened_head(listener_rotation_, head_orientation_), {0.0, 0.0, 1.0});
  pose_->publish({listener_position_, degrees_of(std::atan2(gaze[0], gaze[2])),
                  degrees_of(std::asin(std::clamp(gaze[1], -1.0, 1.0)))});
}

void NativeSpatialAudioEngine::publish_rotation() {
  // The head turned by H hears a world direction d at H^T d: the field turns
  // by H^T, which SoundFieldRotation builds from its yaw, pitch and roll.
  // The look's roll is the codec's (right ear up); head angles count roll
  // with the right ear down.
  const HeadAngles field = head_angles_of(conjugate(listened_head(listener_rotation_, head_orientation_)));
  HeadRotation rotation;
  rotation.identity = field.yaw == 0.0 && field.pitch == 0.0 && field.roll == 0.0;
  rotation.version = ++rotation_version_;
  const codec::SoundFieldRotation turn(HeadRotation::kOrder, radians(field.yaw), radians(field.pitch),
                                       -radians(field.roll));
  for (int l = 0; l <= HeadRotation::kOrder; ++l) {
    const Eigen::MatrixXd& block = turn.block(l);
    const int size = 2 * l + 1;
    for (int r = 0; r < size; ++r)
      for (int k = 0; k < size; ++k)
        rotation.blocks[HeadRotation::offset(l) + static_cast<std::size_t>(r * size + k)] =
            static_cast<float>(block(r, k));
  }
  rotation_.publish(rotation);
}

void NativeSpatialAudioEngine::set_binaural_head(std::shared_ptr<BinauralDecoder> decoder) {
  report_callback_events();
  HeadSlot slot;
  if (decoder) {
    if (decoder->block_frames() != bus_stride_ || decoder->order() > codec::FixedHarmonics::kMaxOrder)
      throw std::invalid_argument(fmt::format("The head decodes blocks of {} frames at order {}; the engine needs {}",
                                              decoder->block_frames(), decoder->order(), bus_stride_));
    slot.harmonics = codec::FixedHarmonics(decoder->order(), codec::AmbisonicNormalization::SN3D);
  }
  binaural_order_ = decoder ? decoder->order() : 0;
  slot.decoder = std::move(decoder);
  head_.publish(std::move(slot));
}

double NativeSpatialAudioEngine::get_current_time() const {
  const std::int64_t pending = seek_request_.load();
  return current_time_of(pending >= 0 ? static_cast<std::uint64_t>(pending) : clock_.load());
}

std::vector<SpatialLayerInfo> NativeSpatialAudioEngine::get_layer_info() const {
  std::vector<SpatialLayerInfo> info;
  const RealtimePublisher<LayerTable>::Reader table(table_);
  if (!table) return info;
  for (const Layer& layer : table->layers) info.push_back({layer.name, layer.position, layer.duration, layer.levels});
  return info;
}

std::optional<std::size_t> NativeSpatialAudioEngine::layer_current_sample(std::string_view name) const {
  const std::optional<std::size_t> length = layer_length(name);
  if (!length) return std::nullopt;
  const std::int64_t pending = seek_request_.load();
  const std::uint64_t clock = pending >= 0 ? static_cast<std::uint64_t>(pending) : clock_.load();
  return static_cast<std::size_t>(std::min<std::uint64_t>(clock, *length));
}

std::optional<std::size_t> NativeSpatialAudioEngine::layer_length(std::string_view name) const {
  const RealtimePublisher<LayerTable>::Reader table(table_);
  if (!table) return std::nullopt;
  for (const Layer& layer : table->layers) {
    if (layer.name == name) return layer.length;
  }
  return std::nullopt;
}

void NativeSpatialAudioEngine::report_callback_events() {
  if (const unsigned flags = pending_status_.exchange(0)) {
    logger().warning("Audio callback status: {}", audio_status_text(flags));
  }
  if (error_slot_state_.load(std::memory_order_acquire) == 2) {
    const std::exception_ptr error = std::exchange(pending_error_, nullptr);
    error_slot_state_.store(0, std::memory_order_release);
    logger().log_exception(log::Level::Error, "Audio callback error: " + error_text(error), error);
  }
  if (non_finite_output_.exchange(false) && !non_finite_output_logged_) {
    logger().warning("Non-finite samples in the audio output were replaced by 0 (reported once per loaded scene)");
    non_finite_output_logged_ = true;
  }
  table_.reclaim();
  head_.reclaim();
  rotation_.reclaim();
}

void NativeSpatialAudioEngine::render_output(float* out, std::size_t frames, unsigned status_flags) noexcept {
  if (status_flags) pending_status_.fetch_or(status_flags, std::memory_order_relaxed);
  render(out, frames);
}

void NativeSpatialAudioEngine::render(float* out, std::size_t frames) noexcept {
  try {
    render_block(out, frames);
  } catch (...) {
    std::fill(out, out + 2 * frames, 0.0f);
    int expected = 0;
    if (error_slot_state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      pending_error_ = std::current_exception();
      error_slot_state_.store(2, std::memory_order_release);
    }
  }
}

// Each layer's block lies in its own storage, out of the caches in a large
// scene; asking for the next layer's block while this one is mixed keeps many
// memory reads in flight instead of one page's worth.
void NativeSpatialAudioEngine::prefetch_samples(const Layer& layer, std::uint64_t position,
                                                std::size_t frames) noexcept {
  if (position >= layer.length) return;
  prefetch_floats(layer.samples + position, std::min<std::uint64_t>(frames, layer.length - position));
}

// The same for a voice's block.
void NativeSpatialAudioEngine::prefetch_block(const LayerVoice& voice) noexcept {
  if (voice.block) prefetch_floats(voice.block, voice.take);
}

void NativeSpatialAudioEngine::render_block(float* out, std::size_t frames) {
  if (inject_fault_.exchange(false, std::memory_order_relaxed)) throw std::runtime_error("injected render fault");
  if (stop_playback_.load(std::memory_order_acquire)) {
    std::fill(out, out + 2 * frames, 0.0f);
    return;
  }
  if (const std::int64_t seek = seek_request_.exchange(-1, std::memory_order_acq_rel); seek >= 0) {
    clock_.store(static_cast<std::uint64_t>(seek), std::memory_order_relaxed);
  }
  const std::uint64_t clock = clock_.load(std::memory_order_relaxed);
  pose_->try_read(callback_pose_);
  const RealtimePublisher<LayerTable>::Reader table(table_);
  const RealtimePublisher<HeadSlot>::Reader head(head_);
  if (renderer_.load(std::memory_order_relaxed) == SpatialRenderer::Binaural && head && head->decoder) {
    if (clear_tail_.exchange(false, std::memory_order_relaxed)) head->decoder->clear();
    const RealtimePublisher<HeadRotation>::Reader rotation(rotation_);
    rotation_rendered_.store(rotation->version, std::memory_order_relaxed);
    const std::size_t block = head->decoder->block_frames();
    for (std::size_t done = 0; done < frames;) {
      const std::size_t count = std::min(frames - done, block);
      render_binaural_part(table.get(), *head, *rotation, clock + done, out + 2 * done, count);
      done += count;
    }
  } else {
    for (std::size_t done = 0; done < frames;) {
      const std::size_t count = std::min(frames - done, left_.size());
      mix_part(table.get(), clock + done, out + 2 * done, count);
      done += count;
    }
  }
  // The limiter treats the device's buffer as one block, however many parts
  // it was mixed in; a non-finite sample would make its peak infinite.
  if (replace_non_finite_samples(out, 2 * frames)) non_finite_output_.store(true, std::memory_order_relaxed);
  if (limiter_.load(std::memory_order_relaxed)) limit_block(out, 2 * frames);
  clock_.store(clock + frames, std::memory_order_relaxed);
}

// Mixes `frames` (at most the scratch size) frames of every layer, from the
// clock's `position`, into `out` (interleaved stereo, overwritten).
void NativeSpatialAudioEngine::mix_part(const LayerTable* table, std::uint64_t position, float* out,
                                        std::size_t frames) noexcept {
  float* left = left_.data();
  float* right = right_.data();
  std::fill(left, left + frames, 0.0f);
  std::fill(right, right + frames, 0.0f);
  const std::size_t layer_count = table ? table->layers.size() : 0;
  for (std::size_t i = 0; i < layer_count; ++i) {
    if (i + 1 < layer_count) prefetch_samples(table->layers[i + 1], position, frames);
    const Layer& layer = table->layers[i];
    if (position >= layer.length || layer.level == 0.0) continue;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frames, layer.length - position));
    EarGains gains = spatial_ear_gains(layer.position, callback_pose_);
    gains.left *= layer.level;
    gains.right *= layer.level;
    mix_panned(layer.samples + position, take, gains.left, gains.right, left, right);
  }
  for (std::size_t f = 0; f < frames; ++f) {
    out[2 * f] = left[f];
    out[2 * f + 1] = right[f];
  }
}

void NativeSpatialAudioEngine::render_binaural_part(const LayerTable* table, const HeadSlot& head,
                                                    const HeadRotation& rotation, std::uint64_t position, float* out,
                                                    std::size_t frames) noexcept {
  BinauralDecoder& decoder = *head.decoder;
  const int channels = decoder.channels();
  const std::size_t stride = bus_stride_;
  float* bus = bus_.data();
  for (int c = 0; c < channels; ++c) std::fill_n(bus + static_cast<std::size_t>(c) * stride, frames, 0.0f);
  float* ramp = ramp_.data();
  for (std::size_t i = 0; i < frames; ++i) ramp[i] = static_cast<float>(i + 1) / static_cast<float>(frames);

  // Each source's gains for the block: the export's encoding of its
  // direction and distance from the listener, reached at the block's end.
  std::array<double, codec::FixedHarmonics::kMaxChannels> harmonics{};
  LayerVoice::Gains target{};
  const std::size_t layer_count = table ? table->layers.size() : 0;
  for (std::size_t i = 0; i < layer_count; ++i) {
    const Layer& layer = table->layers[i];
    LayerVoice& voice = *layer.voice;
    voice.block = nullptr;
    if (position >= layer.length) {
      voice.started = false;  // a seek back starts it at its own gains again
      continue;
    }
    const bool was_silent = !voice.started || std::all_of(voice.gains.begin(), voice.gains.begin() + channels,
                                                          [](float g) { return g == 0; });
    if (layer.level == 0.0 && was_silent) {
      voice.started = false;
      continue;
    }
    const double rx = layer.position[0] - callback_pose_.position[0];
    const double ry = layer.position[1] - callback_pose_.position[1];
    const double rz = layer.position[2] - callback_pose_.position[2];
    const double distance = std::sqrt(rx * rx + ry * ry + rz * rz);
    double azimuth = 0.0;
    double elevation = 0.0;
    if (distance >= 1e-10) {
      azimuth = std::atan2(rx, rz);
      elevation = std::asin(ry / distance);
    }
    head.harmonics.evaluate(azimuth, kPi / 2 - elevation, harmonics.data());
    const double gain = layer.level * codec::enhanced_distance_attenuation(distance < 1e-10 ? 0.0 : distance);
    for (int c = 0; c < channels; ++c) target[c] = static_cast<float>(gain * harmonics[c]);

    // A source's first block starts at its own gains.
    const LayerVoice::Gains& from = voice.started ? voice.gains : target;
    voice.ramps = !std::equal(target.begin(), target.begin() + channels, from.begin());
    for (int c = 0; c < channels; ++c) {
      voice.start[c] = from[c];
      voice.step[c] = target[c] - from[c];
    }
    voice.gains = target;
    voice.started = true;
    voice.block = layer.samples + position;
    voice.take = static_cast<std::size_t>(std::min<std::uint64_t>(frames, layer.length - position));
  }

  // Every source into the bus, a few signals per pass over it: a source
  // whose gains stay put is one signal, a gliding one two (see
  // accumulate_encoded). A source that ends within the block goes alone.
  std::array<const float*, kMaxEncodedSignals> signals{};
  std::array<const float*, kMaxEncodedSignals> gains{};
  int pending = 0;
  int ramped = 0;  // x * ramp blocks of the pending signals in ramped_
  const auto flush = [&](std::size_t count) {
    if (pending > 0) accumulate_encoded(signals.data(), gains.data(), pending, count, channels, bus, stride);
    pending = 0;
    ramped = 0;
  };
  constexpr std::size_t kPrefetchAhead = 4;
  for (std::size_t i = 0; i < layer_count; ++i) {
    if (i + kPrefetchAhead < layer_count) prefetch_block(*table->layers[i + kPrefetchAhead].voice);
    const LayerVoice& voice = *table->layers[i].voice;
    if (!voice.block) continue;
    const int needed = voice.ramps ? 2 : 1;
    const bool alone = voice.take < frames;
    if (pending + needed > kMaxEncodedSignals || alone) flush(frames);
    signals[pending] = voice.block;
    gains[pending++] = voice.start.data();
    if (voice.ramps) {
      float* x_ramped = ramped_.data() + static_cast<std::size_t>(ramped++) * stride;
      ramped_source(voice.block, ramp, voice.take, x_ramped);
      signals[pending] = x_ramped;
      gains[pending++] = voice.step.data();
    }
    if (alone) flush(voice.take);
  }
  flush(frames);

  // The head's turn, crossfaded from the previous block's over this one.
  const int order = decoder.order();
  const float* field = bus;
  if (rotation.version != last_rotation_->version) {
    last_rotation_->apply(order, bus, faded_.data(), stride, frames);
    rotation.apply(order, bus, rotated_.data(), stride, frames);
    for (int c = 0; c < channels; ++c) {
      float* __restrict now = rotated_.data() + static_cast<std::size_t>(c) * stride;
      const float* __restrict before = faded_.data() + static_cast<std::size_t>(c) * stride;
      for (std::size_t i = 0; i < frames; ++i) now[i] = before[i] + (now[i] - before[i]) * ramp[i];
    }
    *last_rotation_ = rotation;
    field = rotated_.data();
  } else if (!rotation.identity) {
    rotation.apply(order, bus, rotated_.data(), stride, frames);
    field = rotated_.data();
  }

  float* left = left_.data();
  float* right = right_.data();
  decoder.decode(field, stride, frames, left, right);
  for (std::size_t f = 0; f < frames; ++f) {
    out[2 * f] = left[f];
    out[2 * f + 1] = right[f];
  }
}

}  // namespace qiro
