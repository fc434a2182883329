#include "core/native_spatial_player.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/ordered_map.h"
#include "core/base/py_format.h"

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

// Adds one layer's samples, scaled per ear, to the planar accumulators. Each
// ear's product is rounded to float32 before it is summed, as the output is.
// Fixed-size inner blocks over non-aliasing pointers let the compiler
// vectorise the contiguous loop at -O2; the 64-bit case (the primary
// decoder's, and the hot one) is also built for AVX2 and picked at load time.
template <class Sample>
inline void mix_contiguous(const Sample* __restrict source, std::size_t count, double gain_left, double gain_right,
                           float* __restrict left, float* __restrict right) {
  constexpr std::size_t kBlock = 16;
  std::size_t i = 0;
  for (; i + kBlock <= count; i += kBlock) {
    for (std::size_t j = i; j < i + kBlock; ++j) {
      const double s = source[j];
      left[j] += static_cast<float>(s * gain_left);
      right[j] += static_cast<float>(s * gain_right);
    }
  }
  for (; i < count; ++i) {
    const double s = source[i];
    left[i] += static_cast<float>(s * gain_left);
    right[i] += static_cast<float>(s * gain_right);
  }
}

// Not under ThreadSanitizer: the clone's resolver runs while the program is
// loaded, before the sanitizer's runtime is ready for its instrumentation.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define QIRO_WITH_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define QIRO_WITH_AVX2_CLONE
#endif

QIRO_WITH_AVX2_CLONE void mix_contiguous_f64(const double* __restrict source, std::size_t count, double gain_left,
                                             double gain_right, float* __restrict left, float* __restrict right) {
  mix_contiguous(source, count, gain_left, gain_right, left, right);
}

template <class Sample>
void mix_samples(const Sample* source, std::size_t stride, std::size_t count, EarGains gains, float* left,
                 float* right) {
  if (stride == 1) {
    if constexpr (std::is_same_v<Sample, double>) {
      mix_contiguous_f64(source, count, gains.left, gains.right, left, right);
    } else {
      mix_contiguous(source, count, gains.left, gains.right, left, right);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double s = source[i * stride];
    left[i] += static_cast<float>(s * gains.left);
    right[i] += static_cast<float>(s * gains.right);
  }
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

// One loaded source: a mono view into the sample storage it was loaded with.
struct NativeSpatialAudioEngine::Layer {
  std::string name;
  Vec3 position;
  double duration;
  std::shared_ptr<const SampleStorage> storage;  // keeps the samples alive
  const double* f64 = nullptr;                   // exactly one of f64/f32 is set
  const float* f32 = nullptr;
  std::size_t stride = 1;  // channels of an interleaved buffer: the first one is played
  std::size_t length = 0;  // samples
};

// Immutable once published, except the read positions, which belong to the
// callback while a stream runs. A copy shares its original's read positions.
struct NativeSpatialAudioEngine::LayerTable {
  explicit LayerTable(std::vector<Layer> loaded)
      : layers(std::move(loaded)), current_sample(new std::atomic<std::size_t>[layers.size()]()) {}
  std::vector<Layer> layers;
  std::shared_ptr<std::atomic<std::size_t>[]> current_sample;  // all 0 at load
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

std::size_t NativeSpatialAudioEngine::load_sources(const std::vector<SpatialSourceData>& sources_data) {
  report_callback_events();
  OrderedMap<std::string, Layer> by_name;
  struct LoadRecord {
    log::Level level;
    std::string text;
  };
  std::vector<LoadRecord> load_records;  // written once the whole scene is valid
  for (const SpatialSourceData& record : sources_data) {
    if (!record.audio_data) throw std::invalid_argument(fmt::format("Source '{}' has no audio data", record.name));
    const AudioBuffer& audio = *record.audio_data;
    Layer layer;
    layer.name = record.name;
    layer.position = position_from(record.position, record.name);
    if (!all_finite(layer.position)) {
      load_records.push_back({log::Level::Warning, fmt::format("Skipped source '{}': position {} is not finite",
                                                               record.name, record.position.repr())});
      continue;
    }
    layer.storage = audio.storage();
    // Mono without mixing: a one-dimensional buffer as it is, otherwise the
    // first channel of the interleaved frames.
    layer.stride = audio.is_one_dimensional() ? 1 : audio.channels();
    layer.length = audio.frames();
    if (audio.sample_type() == SampleType::Float64) {
      layer.f64 = layer.storage->f64() + audio.storage_offset();
    } else {
      layer.f32 = layer.storage->f32() + audio.storage_offset();
    }
    layer.duration = static_cast<double>(layer.length) / sample_rate_;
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
  non_finite_output_logged_ = false;
  return count;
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
  if (!output_stream_) return;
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
  current_time_.store(0.0);
  if (const RealtimePublisher<LayerTable>::Reader table(table_); table) {
    for (std::size_t i = 0; i < table->layers.size(); ++i) table->current_sample[i].store(0);
  }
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

void NativeSpatialAudioEngine::publish_pose() {
  pose_->publish({listener_position_, listener_rotation_.azimuth, listener_rotation_.elevation});
}

double NativeSpatialAudioEngine::get_current_time() const { return current_time_.load(); }

std::vector<SpatialLayerInfo> NativeSpatialAudioEngine::get_layer_info() const {
  std::vector<SpatialLayerInfo> info;
  const RealtimePublisher<LayerTable>::Reader table(table_);
  if (!table) return info;
  for (const Layer& layer : table->layers) info.push_back({layer.name, layer.position, layer.duration});
  return info;
}

std::optional<std::size_t> NativeSpatialAudioEngine::layer_current_sample(std::string_view name) const {
  const RealtimePublisher<LayerTable>::Reader table(table_);
  if (!table) return std::nullopt;
  for (std::size_t i = 0; i < table->layers.size(); ++i) {
    if (table->layers[i].name == name) return table->current_sample[i].load();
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
void NativeSpatialAudioEngine::prefetch_samples(const Layer& layer, std::size_t position, std::size_t frames) noexcept {
  if (position >= layer.length) return;
  const std::size_t sample_bytes = layer.f64 ? sizeof(double) : sizeof(float);
  const char* begin = layer.f64 ? reinterpret_cast<const char*>(layer.f64) : reinterpret_cast<const char*>(layer.f32);
  begin += position * layer.stride * sample_bytes;
  const std::size_t bytes = std::min(frames, layer.length - position) * layer.stride * sample_bytes;
  constexpr std::size_t kCacheLine = 64;
  for (std::size_t offset = 0; offset < bytes; offset += kCacheLine) __builtin_prefetch(begin + offset);
}

void NativeSpatialAudioEngine::render_block(float* out, std::size_t frames) {
  if (inject_fault_.exchange(false, std::memory_order_relaxed)) throw std::runtime_error("injected render fault");
  if (stop_playback_.load(std::memory_order_acquire)) {
    std::fill(out, out + 2 * frames, 0.0f);
    return;
  }
  pose_->try_read(callback_pose_);
  const RealtimePublisher<LayerTable>::Reader table(table_);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min(frames - done, left_.size());
    mix_part(table.get(), out + 2 * done, count);
    done += count;
  }
  // The limiter treats the device's buffer as one block, however many parts
  // it was mixed in; a non-finite sample would make its peak infinite.
  if (replace_non_finite_samples(out, 2 * frames)) non_finite_output_.store(true, std::memory_order_relaxed);
  limit_block(out, 2 * frames);
  current_time_.store(current_time_.load(std::memory_order_relaxed) + static_cast<double>(frames) / sample_rate_,
                      std::memory_order_relaxed);
}

// Mixes `frames` (at most the scratch size) frames of every layer into `out`
// (interleaved stereo, overwritten) and advances the read positions.
void NativeSpatialAudioEngine::mix_part(const LayerTable* table, float* out, std::size_t frames) noexcept {
  float* left = left_.data();
  float* right = right_.data();
  std::fill(left, left + frames, 0.0f);
  std::fill(right, right + frames, 0.0f);
  const std::size_t layer_count = table ? table->layers.size() : 0;
  for (std::size_t i = 0; i < layer_count; ++i) {
    if (i + 1 < layer_count) {
      prefetch_samples(table->layers[i + 1], table->current_sample[i + 1].load(std::memory_order_relaxed), frames);
    }
    const Layer& layer = table->layers[i];
    const std::size_t position = table->current_sample[i].load(std::memory_order_relaxed);
    if (position >= layer.length) continue;
    const std::size_t take = std::min(frames, layer.length - position);
    const EarGains gains = spatial_ear_gains(layer.position, callback_pose_);
    if (layer.f64) {
      mix_samples(layer.f64 + position * layer.stride, layer.stride, take, gains, left, right);
    } else {
      mix_samples(layer.f32 + position * layer.stride, layer.stride, take, gains, left, right);
    }
    table->current_sample[i].store(position + take, std::memory_order_relaxed);
  }
  for (std::size_t f = 0; f < frames; ++f) {
    out[2 * f] = left[f];
    out[2 * f + 1] = right[f];
  }
}

}  // namespace qiro
