#pragma once
// QIROCodec: one object holding an ambisonic scene (mono sources encoded at
// spherical positions, ready-made ambisonic layers, per-layer gain and mute
// state, an optional room and binaural renderer). It mixes the scene, rotates
// and binauralises signals, saves and loads the scene as a .qiro file, and
// runs a background loop that applies per-frame parameter updates.
//
// Every source is also a layer under the same id; a layer need not be a
// source. "muted", "gain" and "current_gain" live only in the internal state
// and are never saved. The mix applies current_gain; set_source_gain sets a
// separate target gain that nothing moves into current_gain yet.
//
// The scene is guarded by one mutex, so the real-time loop and the caller may
// use the facade at the same time; each operation runs as a whole.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/base/ordered_map.h"
#include "core/base/value.h"
#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/room_acoustics.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

struct FacadeSource {
  MonoSignal audio;
  SphericalCoord position;
  SourceAttributes attributes;
};

struct LayerState {
  bool muted = false;
  double gain = 1.0;          // target gain
  double current_gain = 1.0;  // applied by the mix
  std::optional<SourceAttributes> attributes;
};

struct RoomModel {
  Vector3 dimensions;
  ReflectionCoefficients reflection_coefficients;
  double rt60 = 0.0;
  double volume = 0.0;
};

struct BinauralRendererSettings {
  HRTFInterpolationMethod interpolation_method = HRTFInterpolationMethod::SPHERICAL;
  bool nearfield_compensation = true;
  double crossfade_time = 0.1;
};

// Parameter updates for one real-time frame.
struct FrameSourceUpdate {
  std::optional<SphericalCoord> position;
  std::optional<double> gain;
  std::optional<bool> muted;
};
struct FrameData {
  OrderedMap<std::string, FrameSourceUpdate> sources;
  std::optional<Vector3> listener_orientation;  // (yaw, pitch, roll)
};

// First-in-first-out hand-off of frame records between threads. An absent
// record (std::nullopt) may be queued; the loop skips it.
class FrameQueue {
 public:
  void put(std::optional<FrameData> frame);
  // The oldest record, or nothing when none arrives within `timeout`.
  std::optional<std::optional<FrameData>> get(std::chrono::milliseconds timeout);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::deque<std::optional<FrameData>> items_;
};

class QIROCodec {
 public:
  using FrameCallback = std::function<void(const AmbisonicSignalF&)>;

  static constexpr Eigen::Index kFrameSize = 1024;

  explicit QIROCodec(int order = 3, int sample_rate = 48000,
                     AmbisonicNormalization normalization = AmbisonicNormalization::SN3D,
                     AmbisonicOrdering channel_ordering = AmbisonicOrdering::ACN);
  // Stops the real-time loop and waits for its thread.
  ~QIROCodec();
  QIROCodec(const QIROCodec&) = delete;
  QIROCodec& operator=(const QIROCodec&) = delete;

  // Scene
  void add_mono_source(const std::string& source_id, const MonoSignal& audio, const SphericalCoord& position,
                       std::optional<SourceAttributes> attributes = std::nullopt);
  // Only one-dimensional buffers are mono: anything else (frames x 1
  // included) throws std::invalid_argument "Audio must be mono (1-dimensional)".
  void add_mono_source(const std::string& source_id, const AudioBuffer& audio, const SphericalCoord& position,
                       std::optional<SourceAttributes> attributes = std::nullopt);
  // Throws std::invalid_argument "Expected {n} channels, got {m}".
  void add_ambisonic_layer(const std::string& layer_id, AmbisonicSignal ambi_signals,
                           std::optional<ValueMap> metadata = std::nullopt);
  // Throws std::invalid_argument "Source not found: {id}".
  void update_source_position(const std::string& source_id, const SphericalCoord& position);
  void update_listener_orientation(double yaw, double pitch, double roll);
  void set_listener_rotation(const Vector3& rotation);
  // Unknown ids are ignored.
  void set_source_gain(const std::string& source_id, double gain);
  void mute_source(const std::string& source_id, bool muted = true);
  // Throws std::invalid_argument for a dimension not above 0 or an rt60
  // that is not finite or above kMaxReverberationSeconds (room_acoustics.h).
  void set_room_model(const Vector3& room_dimensions, const ReflectionCoefficients& reflection_coefficients,
                      double rt60);
  void set_binaural_renderer(const HRTFDatabaseRef& hrtf_database,
                             HRTFInterpolationMethod interpolation_method = HRTFInterpolationMethod::SPHERICAL);

  // Processing
  // The mix of the active layers at their current gains. With a room, each
  // source adds its early reflections (the layer is the direct sound), and
  // the diffuse stage then replaces the mix by its reverberation.
  AmbisonicSignalF process();
  // rotate_ambisonics in the facade's normalisation.
  AmbisonicSignal rotate(const AmbisonicSignal& ambi_signals, double yaw, double pitch, double roll) const;
  StereoSignal binauralize(const AmbisonicSignal& ambi_signals);

  // Files. Loading reads the whole file before it changes the scene.
  void save_to_file(const std::filesystem::path& filename, int bit_depth = 32) const;
  void load_from_file(const std::filesystem::path& filename);

  // Real-time loop
  // Applies the frame's updates and returns a silent frame (n_channels x 1024).
  AmbisonicSignalF process_frame(const FrameData& frame_data);
  // Does nothing while the loop runs. After a stop that timed out, first
  // waits for the old loop thread to finish its current frame.
  void start_realtime_processing(FrameCallback callback);
  // Clears the running flag and waits up to 1 s for the loop to end. Queued
  // frames stay queued.
  void stop_realtime_processing();
  bool realtime_running() const { return running_.load(); }
  FrameQueue& processing_queue() { return queue_; }

  // Inspection (copies, taken under the scene lock)
  int order() const;
  int sample_rate() const;
  int n_channels() const;
  AmbisonicNormalization normalization() const { return normalization_; }
  AmbisonicOrdering channel_ordering() const { return channel_ordering_; }
  std::vector<std::string> layer_ids() const;
  std::optional<AmbisonicSignal> layer(const std::string& layer_id) const;
  std::optional<ValueMap> layer_metadata(const std::string& layer_id) const;
  std::optional<LayerState> layer_state(const std::string& layer_id) const;
  std::optional<FacadeSource> source(const std::string& source_id) const;
  Vector3 listener_orientation() const;
  std::optional<RoomModel> room() const;
  std::optional<BinauralRendererSettings> binaural_renderer() const;
  std::shared_ptr<HRTFData> hrtf_database() const;

 private:
  // The *_locked helpers expect scene_mutex_ to be held.
  void update_source_position_locked(const std::string& source_id, const SphericalCoord& position);
  void add_ambisonic_layer_locked(const std::string& layer_id, AmbisonicSignal ambi_signals,
                                  std::optional<ValueMap> metadata);
  AmbisonicSignalF mix_locked();
  void realtime_loop(const FrameCallback& callback);
  // Waits for the loop thread to report its end, then joins it.
  void join_finished_loop_thread(std::unique_lock<std::mutex>& lock);

  mutable std::mutex scene_mutex_;
  int order_;
  int sample_rate_;
  AmbisonicNormalization normalization_;
  AmbisonicOrdering channel_ordering_;
  int n_channels_;
  OrderedMap<std::string, FacadeSource> sources_;
  OrderedMap<std::string, AmbisonicSignal> layers_;
  OrderedMap<std::string, ValueMap> layer_metadata_;
  OrderedMap<std::string, LayerState> internal_state_;
  std::shared_ptr<HRTFData> hrtf_database_;
  std::optional<BinauralRendererSettings> binaural_renderer_;
  std::optional<RoomModel> room_;
  Vector3 listener_orientation_{0.0, 0.0, 0.0};

  FrameQueue queue_;
  std::atomic<bool> running_{false};
  std::mutex loop_mutex_;  // guards loop_thread_ and loop_done_
  std::condition_variable loop_done_signal_;
  bool loop_done_ = true;
  std::thread loop_thread_;
};

}  // namespace qiro::codec
