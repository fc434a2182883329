/*
 * Keeps a scene of ambisonic layers and mixes it into one ambisonic signal, and runs a background
 * thread that applies queued frame updates. Mono sources are encoded into layers, and each layer's
 * mute and gain state and saved metadata are kept in separate maps under the same id. Every scene
 * read and write holds `scene_mutex_`; the `_locked` helpers expect the caller to hold it already.
 * The real-time thread's lifetime is guarded by `loop_mutex_`, with `loop_done_` signalled when
 * the loop exits, so that start, stop and destruction can join it.
 */
#include "core/qiro/codec/core.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/io.h"
#include "core/qiro/codec/processors.h"
#include "core/qiro/codec/resources.h"

namespace qiro::codec {
namespace {

Logger& logger() { return get_logger("core.qiro.codec.core"); }

// Bounds how long the real-time loop blocks on an empty queue, and so how late it notices that
// `running_` was cleared.
constexpr std::chrono::milliseconds kQueueWait{100};
constexpr std::chrono::milliseconds kStopWait{1000};
// Keys that live in `LayerState` rather than in saved metadata; they are erased from a loaded
// layer's metadata so they are not written back to file.
constexpr std::array<const char*, 3> kUnsavedKeys{"muted", "gain", "current_gain"};

// Channels of a full-sphere ambisonic order, for example order 1 gives 4 and order 3 gives 16.
int channels_for_order(int order) { return (order + 1) * (order + 1); }

Value cartesian_value(const SphericalCoord& position) {
  const CartesianCoord xyz = convert_to_cartesian(position);
  return Value::list({xyz[0], xyz[1], xyz[2]});
}

ValueMap mono_source_metadata(const SphericalCoord& position) {
  ValueMap metadata;
  metadata.set("position", cartesian_value(position));
  metadata.set("type", "mono_source");
  return metadata;
}

// A bool counts as 1.0 or 0.0; any other present value goes through `to_double`.
double number_or(const ValueMap& map, const std::string& key, double fallback) {
  const Value* value = map.get(key);
  if (value == nullptr) return fallback;
  if (value->is_bool()) return value->as_bool() ? 1.0 : 0.0;
  return value->to_double();
}

// A present value counts as false only when it is false, zero, null or empty text. For example "0"
// as text is true, while 0 as a number is false.
bool truth_or(const ValueMap& map, const std::string& key, bool fallback) {
  const Value* value = map.get(key);
  if (value == nullptr) return fallback;
  if (value->is_bool()) return value->as_bool();
  if (value->is_number()) return value->to_double() != 0.0;
  if (value->is_null()) return false;
  if (value->is_text()) return !value->as_text().empty();
  return true;
}

// out[:, :layer.cols()] += layer * gain, summed in double like a mixed-precision add.
void add_scaled(PoolArray::View out, const Eigen::Ref<const AmbisonicSignal>& layer, double gain) {
  // Walks the layer's rows and columns only, so `out` must have at least as many of each; a
  // shorter layer adds into the leading columns of a longer mix.
  for (Eigen::Index c = 0; c < layer.rows(); ++c) {
    float* dst = out.row(c).data();
    const double* src = layer.row(c).data();
    for (Eigen::Index t = 0; t < layer.cols(); ++t) dst[t] = static_cast<float>(dst[t] + src[t] * gain);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// FrameQueue

void FrameQueue::put(std::optional<FrameData> frame) {
  {
    // Scoped so the lock is released before notifying, and the woken reader does not immediately
    // block on the mutex.
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(frame));
  }
  available_.notify_one();
}

// The outer optional is empty on timeout. An engaged outer optional holding an empty inner one is
// a queued empty frame, which callers must tell apart from a timeout.
std::optional<std::optional<FrameData>> FrameQueue::get(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!available_.wait_for(lock, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  auto frame = std::move(items_.front());
  items_.pop_front();
  return frame;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// ---------------------------------------------------------------------------
// QIROCodec

QIROCodec::QIROCodec(int order, int sample_rate, AmbisonicNormalization normalization,
                     AmbisonicOrdering channel_ordering)
    : order_(order),
      sample_rate_(sample_rate),
      normalization_(normalization),
      channel_ordering_(channel_ordering),
      n_channels_(channels_for_order(order)) {
  logger().info("QIRO Codec initialized: order {}, {} channels", order_, n_channels_);
}

// Clears `running_` first so the loop can exit, then waits with no time limit for the loop to
// finish and joins it. Without a joinable thread it returns at once.
QIROCodec::~QIROCodec() {
  running_ = false;
  std::unique_lock lock(loop_mutex_);
  join_finished_loop_thread(lock);
}

void QIROCodec::join_finished_loop_thread(std::unique_lock<std::mutex>& lock) {
  if (!loop_thread_.joinable()) return;
  // `wait` releases `loop_mutex_` while blocked, which lets the loop thread take it to set
  // `loop_done_`.
  loop_done_signal_.wait(lock, [this] { return loop_done_; });
  loop_thread_.join();
}

void QIROCodec::add_mono_source(const std::string& source_id, const MonoSignal& audio, const SphericalCoord& position,
                                std::optional<SourceAttributes> attributes) {
  std::lock_guard lock(scene_mutex_);
  // Encodes before touching any map, so a throwing encoder leaves the scene unchanged. The source,
  // layer, metadata and state entries are then all set under the same id.
  AmbisonicSignal layer = encode_mono_source(audio, position, order_, normalization_, false);
  sources_.set(source_id, FacadeSource{audio, position, attributes.value_or(SourceAttributes(position))});
  layers_.set(source_id, std::move(layer));
  layer_metadata_.set(source_id, mono_source_metadata(position));
  internal_state_.set(source_id, LayerState{false, 1.0, 1.0, attributes});
}

void QIROCodec::add_mono_source(const std::string& source_id, const AudioBuffer& audio, const SphericalCoord& position,
                                std::optional<SourceAttributes> attributes) {
  if (!audio.is_one_dimensional()) throw std::invalid_argument("Audio must be mono (1-dimensional)");
  // Copies channel 0 as doubles into a local vector; the `MonoSignal` built from the map is its
  // own copy, so the vector may go out of scope.
  const std::vector<double> samples = audio.channel_as_double(0);
  add_mono_source(source_id, MonoSignal(Eigen::Map<const MonoSignal>(samples.data(), std::ssize(samples))), position,
                  attributes);
}

void QIROCodec::add_ambisonic_layer(const std::string& layer_id, AmbisonicSignal ambi_signals,
                                    std::optional<ValueMap> metadata) {
  std::lock_guard lock(scene_mutex_);
  add_ambisonic_layer_locked(layer_id, std::move(ambi_signals), std::move(metadata));
}

void QIROCodec::add_ambisonic_layer_locked(const std::string& layer_id, AmbisonicSignal ambi_signals,
                                           std::optional<ValueMap> metadata) {
  // The check uses the current `n_channels_`. A file load updates that value before re-adding
  // layers, so loaded layers are checked against the file's order.
  if (ambi_signals.rows() != n_channels_)
    throw std::invalid_argument(fmt::format("Expected {} channels, got {}", n_channels_, ambi_signals.rows()));
  // Without metadata the state stays default-constructed and the saved metadata gets only the
  // type.
  LayerState state;
  ValueMap saved;
  if (metadata) {
    state.muted = truth_or(*metadata, "muted", false);
    state.gain = number_or(*metadata, "gain", 1.0);
    state.current_gain = number_or(*metadata, "current_gain", 1.0);
    saved = std::move(*metadata);
    for (const char* key : kUnsavedKeys) saved.erase(key);
  }
  if (!saved.contains("type")) saved.set("type", "ambisonic_layer");
  layers_.set(layer_id, std::move(ambi_signals));
  layer_metadata_.set(layer_id, std::move(saved));
  internal_state_.set(layer_id, state);
}

void QIROCodec::update_source_position(const std::string& source_id, const SphericalCoord& position) {
  std::lock_guard lock(scene_mutex_);
  update_source_position_locked(source_id, position);
}

void QIROCodec::update_source_position_locked(const std::string& source_id, const SphericalCoord& position) {
  // Unknown ids throw here. `process_frame` checks `sources_` first so that it never reaches this
  // throw.
  FacadeSource* source = sources_.get(source_id);
  if (source == nullptr) throw std::invalid_argument("Source not found: " + source_id);
  // Re-encodes from the stored mono audio, so repeated moves do not accumulate error.
  AmbisonicSignal layer = encode_mono_source(source->audio, position, order_, normalization_, false);
  source->position = position;
  // A source whose layer a file load replaced gets its metadata back.
  if (ValueMap* saved = layer_metadata_.get(source_id))
    saved->set("position", cartesian_value(position));
  else
    layer_metadata_.set(source_id, mono_source_metadata(position));
  layers_.set(source_id, std::move(layer));
}

void QIROCodec::update_listener_orientation(double yaw, double pitch, double roll) {
  std::lock_guard lock(scene_mutex_);
  listener_orientation_ = {yaw, pitch, roll};
}

void QIROCodec::set_listener_rotation(const Vector3& rotation) {
  std::lock_guard lock(scene_mutex_);
  listener_orientation_ = rotation;
}

void QIROCodec::set_source_gain(const std::string& source_id, double gain) {
  std::lock_guard lock(scene_mutex_);
  if (LayerState* state = internal_state_.get(source_id)) state->gain = gain;
}

void QIROCodec::mute_source(const std::string& source_id, bool muted) {
  std::lock_guard lock(scene_mutex_);
  if (LayerState* state = internal_state_.get(source_id)) state->muted = muted;
}

void QIROCodec::set_room_model(const Vector3& room_dimensions, const ReflectionCoefficients& reflection_coefficients,
                               double rt60) {
  // Validation happens before locking, so an invalid room throws without blocking and leaves any
  // previous room in place.
  check_room_dimensions(room_dimensions);
  check_reverberation_time(rt60);
  std::lock_guard lock(scene_mutex_);
  // The volume is computed once here, for example 5 x 4 x 3 gives 60, for the diffuse stage in
  // `mix_locked`.
  room_ = RoomModel{room_dimensions, reflection_coefficients, rt60,
                    room_dimensions[0] * room_dimensions[1] * room_dimensions[2]};
}

void QIROCodec::set_binaural_renderer(const HRTFDatabaseRef& hrtf_database,
                                      HRTFInterpolationMethod interpolation_method) {
  std::shared_ptr<HRTFData> database;
  // `sample_rate()` takes `scene_mutex_` itself, and the database file is loaded, before the lock
  // below is taken, so a slow load does not block the scene.
  if (const auto* path = std::get_if<std::string>(&hrtf_database))
    database = std::make_shared<HRTFData>(load_hrtf_database(*path, sample_rate()));
  else
    database = std::get<std::shared_ptr<HRTFData>>(hrtf_database);
  std::lock_guard lock(scene_mutex_);
  hrtf_database_ = std::move(database);
  binaural_renderer_ = BinauralRendererSettings{interpolation_method, true, 0.1};
}

AmbisonicSignalF QIROCodec::process() {
  std::lock_guard lock(scene_mutex_);
  return mix_locked();
}

AmbisonicSignalF QIROCodec::mix_locked() {
  std::vector<std::string> active;
  Eigen::Index length = 0;
  // Layers without a state entry are treated as unmuted with gain 1. The mix length is the longest
  // active layer.
  for (const auto& [id, layer] : layers_) {
    const LayerState* state = internal_state_.get(id);
    if (state != nullptr && state->muted) continue;
    active.push_back(id);
    length = std::max(length, layer.cols());
  }
  // Returns an empty signal when nothing is active, so no pool buffer is acquired for an empty
  // scene.
  if (length == 0) return AmbisonicSignalF(n_channels_, 0);

  AudioMemoryPool& pool = get_memory_pool();
  PoolArray output = pool.acquire("output_buffers", n_channels_, length);
  PoolArray reflections;
  // The reflections buffer is acquired only when a room is set; every path below that uses it also
  // checks `room_`.
  if (room_) reflections = pool.acquire("temp_buffers", n_channels_, length);

  for (const std::string& id : active) {
    const AmbisonicSignal& layer = layers_.at(id);
    const LayerState* state = internal_state_.get(id);
    const double gain = state != nullptr ? state->current_gain : 1.0;
    add_scaled(output.view(), layer, gain);
    // The layer itself is the direct sound: only its reflections join it.
    const FacadeSource* source = sources_.get(id);
    // Only ids that are also mono sources get early reflections, because a position is needed;
    // plain ambisonic layers add their dry signal only.
    if (room_ && source != nullptr) {
      add_early_reflections(layer, convert_to_cartesian(source->position), room_->dimensions,
                            room_->reflection_coefficients, sample_rate_, gain, reflections.view());
    }
  }

  AmbisonicSignalF result;
  if (room_) {
    // Reflections are folded into the mix and their buffer is returned before the diffuse stage,
    // so only `output` is held during reverberation.
    output.view() += reflections.view();
    pool.release(reflections);
    // The diffuse stage returns the reverberated mix alone, with no dry path.
    result = apply_diffuse_reverberation(output.view(), room_->rt60, sample_rate_, room_->volume);
  } else {
    result = output.view();
  }
  // `output` goes back to the pool only after `result` has been formed from it. Peak limiting then
  // runs on the result, not on the pooled buffer.
  pool.release(output);
  limit_peak(result);
  return result;
}

AmbisonicSignal QIROCodec::rotate(const AmbisonicSignal& ambi_signals, double yaw, double pitch, double roll) const {
  return rotate_ambisonics(ambi_signals, yaw, pitch, roll, normalization_);
}

StereoSignal QIROCodec::binauralize(const AmbisonicSignal& ambi_signals) {
  std::shared_ptr<HRTFData> database;
  {
    std::lock_guard lock(scene_mutex_);
    if (!hrtf_database_) {
      // The synthetic database is created once, under the lock, and then reused by later calls and
      // returned by `hrtf_database()`.
      hrtf_database_ = std::make_shared<HRTFData>(load_hrtf_database());
      logger().info("Using synthetic HRTF database for binauralization");
    }
    database = hrtf_database_;
  }
  // Rendering runs outside the lock on the held shared pointer, so the database stays alive even
  // if `set_binaural_renderer` replaces it meanwhile.
  return binauralize_ambisonics(ambi_signals, database, true, HRTFInterpolationMethod::SPHERICAL, normalization_);
}

void QIROCodec::save_to_file(const std::filesystem::path& filename, int bit_depth) const {
  std::lock_guard lock(scene_mutex_);
  QIROFileWriter writer(order_, sample_rate_, normalization_);
  for (const auto& [id, layer] : layers_) {
    const LayerState* state = internal_state_.get(id);
    if (state != nullptr && state->muted) continue;
    // The writer only reads the layer while this lock is held: share it without copying.
    writer.add_layer(id, std::shared_ptr<const AmbisonicSignal>(std::shared_ptr<void>(), &layer),
                     layer_metadata_.at(id));
  }
  writer.write_file(filename, bit_depth);
  logger().info("Saved QIRO file: {}", filename.string());
}

void QIROCodec::load_from_file(const std::filesystem::path& filename) {
  // The file is read and every layer decoded before locking, so a malformed layer throws while the
  // scene is still untouched.
  const QIROFileReader reader(filename);
  const QIROFileInfo& info = reader.get_file_info();
  struct LoadedLayer {
    std::string id;
    AmbisonicSignal samples;
    ValueMap metadata;
  };
  std::vector<LoadedLayer> loaded;
  for (const std::string& id : reader.get_layer_names()) {
    const Value& metadata = reader.get_layer_metadata(id);
    if (!metadata.is_map()) throw std::invalid_argument("Layer metadata is not a map: " + id);
    loaded.push_back({id, reader.read_layer(id).cast<double>(), metadata.as_map()});
  }

  std::lock_guard lock(scene_mutex_);
  // Order, rate and channel count are replaced before the layers are re-added, because
  // `add_ambisonic_layer_locked` checks rows against `n_channels_`. `sources_` and
  // `internal_state_` are not cleared, and states of re-added ids are overwritten.
  order_ = static_cast<int>(info.order);
  sample_rate_ = static_cast<int>(info.sample_rate);
  n_channels_ = static_cast<int>(info.n_channels);
  layers_ = {};
  layer_metadata_ = {};
  for (auto& layer : loaded) add_ambisonic_layer_locked(layer.id, std::move(layer.samples), std::move(layer.metadata));
  logger().info("Loaded QIRO file: {} with {} layers", filename.string(), loaded.size());
}

AmbisonicSignalF QIROCodec::process_frame(const FrameData& frame_data) {
  std::lock_guard lock(scene_mutex_);
  for (const auto& [id, update] : frame_data.sources) {
    // Updates for ids that are not mono sources are ignored, even if a layer of that id exists.
    if (!sources_.contains(id)) continue;
    if (update.position) update_source_position_locked(id, *update.position);
    LayerState* state = internal_state_.get(id);
    if (state == nullptr) continue;
    if (update.gain) state->gain = *update.gain;
    if (update.muted) state->muted = *update.muted;
  }
  if (frame_data.listener_orientation) listener_orientation_ = *frame_data.listener_orientation;
  // The returned frame is zeros of the current channel count and `kFrameSize` columns.
  return AmbisonicSignalF::Zero(n_channels_, kFrameSize);
}

void QIROCodec::start_realtime_processing(FrameCallback callback) {
  std::unique_lock lock(loop_mutex_);
  // A second start while running is ignored, and the earlier callback stays in use.
  if (running_) return;
  // A loop that outlived a timed-out stop ends after its current frame.
  join_finished_loop_thread(lock);
  running_ = true;
  loop_done_ = false;
  // `loop_done_` is reset before the thread starts, so a later stop or destruction waits for this
  // loop and not for a previous one.
  loop_thread_ = std::thread([this, callback = std::move(callback)] { realtime_loop(callback); });
}

void QIROCodec::stop_realtime_processing() {
  // `running_` is cleared before taking the lock, so the loop can see it while this call waits.
  running_ = false;
  std::unique_lock lock(loop_mutex_);
  if (!loop_thread_.joinable()) return;
  // On timeout the thread is left joinable; a later start or the destructor joins it once it
  // signals done.
  if (loop_done_signal_.wait_for(lock, kStopWait, [this] { return loop_done_; })) {
    loop_thread_.join();
  } else {
    logger().warning("Processing thread did not stop within 1.0 s");
  }
}

void QIROCodec::realtime_loop(const FrameCallback& callback) {
  while (running_) {
    auto item = queue_.get(kQueueWait);
    // Skips both timeouts and queued empty frames, so `running_` is checked again at least every
    // `kQueueWait`.
    if (!item || !item->has_value()) continue;
    try {
      // `process_frame` takes and releases the scene lock, so the callback runs without it and may
      // call back into the codec.
      const AmbisonicSignalF frame = process_frame(**item);
      if (callback) callback(frame);
    } catch (const std::exception& e) {
      logger().error("Error in processing thread: {}", e.what());
    } catch (...) {
      logger().error("Error in processing thread: unknown error");
    }
  }
  // `loop_done_` is set under `loop_mutex_`, so a waiter checking the predicate cannot miss the
  // notification.
  std::lock_guard lock(loop_mutex_);
  loop_done_ = true;
  loop_done_signal_.notify_all();
}

// ---------------------------------------------------------------------------
// Inspection

int QIROCodec::order() const {
  std::lock_guard lock(scene_mutex_);
  return order_;
}

int QIROCodec::sample_rate() const {
  std::lock_guard lock(scene_mutex_);
  return sample_rate_;
}

int QIROCodec::n_channels() const {
  std::lock_guard lock(scene_mutex_);
  return n_channels_;
}

std::vector<std::string> QIROCodec::layer_ids() const {
  std::lock_guard lock(scene_mutex_);
  return layers_.keys();
}

// Returns a copy rather than a pointer into the map, because a later add, move or load may replace
// the stored layer.
std::optional<AmbisonicSignal> QIROCodec::layer(const std::string& layer_id) const {
  std::lock_guard lock(scene_mutex_);
  const AmbisonicSignal* found = layers_.get(layer_id);
  return found != nullptr ? std::optional<AmbisonicSignal>(*found) : std::nullopt;
}

std::optional<ValueMap> QIROCodec::layer_metadata(const std::string& layer_id) const {
  std::lock_guard lock(scene_mutex_);
  const ValueMap* found = layer_metadata_.get(layer_id);
  return found != nullptr ? std::optional<ValueMap>(*found) : std::nullopt;
}

std::optional<LayerState> QIROCodec::layer_state(const std::string& layer_id) const {
  std::lock_guard lock(scene_mutex_);
  const LayerState* found = internal_state_.get(layer_id);
  return found != nullptr ? std::optional<LayerState>(*found) : std::nullopt;
}

std::optional<FacadeSource> QIROCodec::source(const std::string& source_id) const {
  std::lock_guard lock(scene_mutex_);
  const FacadeSource* found = sources_.get(source_id);
  return found != nullptr ? std::optional<FacadeSource>(*found) : std::nullopt;
}

Vector3 QIROCodec::listener_orientation() const {
  std::lock_guard lock(scene_mutex_);
  return listener_orientation_;
}

std::optional<RoomModel> QIROCodec::room() const {
  std::lock_guard lock(scene_mutex_);
  return room_;
}

std::optional<BinauralRendererSettings> QIROCodec::binaural_renderer() const {
  std::lock_guard lock(scene_mutex_);
  return binaural_renderer_;
}

// The returned shared pointer keeps the database alive even if `set_binaural_renderer` installs
// another one.
std::shared_ptr<HRTFData> QIROCodec::hrtf_database() const {
  std::lock_guard lock(scene_mutex_);
  return hrtf_database_;
}

}  // namespace qiro::codec
