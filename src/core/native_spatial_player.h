#pragma once
// Real-time binaural engine: mono sources at fixed positions around a listener
// who moves and turns while the scene plays, written as float32 stereo to the
// default output device after a limiter. Two renderers:
//  - Binaural (once a head is set, see set_binaural_head): every block, each
//    source is encoded at the head's ambisonic order with the export's
//    conventions (SN3D, ACN) and distance law (the export's distance gain),
//    relative to the listener's position; every gain moves linearly across
//    the block from the previous block's value (a source's first block starts
//    at its own gains). The field is turned by the listener's head (yaw,
//    pitch, roll) with the codec's sound-field rotation, crossfading from the
//    previous block's rotation, and decoded to two ears with the head's
//    spherical-harmonic filters (core/binaural_decoder.h). A static listener
//    at the origin hears what `qiro binaural` renders from the export made
//    with distance gain on.
//  - Panning ("Panning (light)"): per source and buffer, one pair of ear gains
//    from the source's direction and distance relative to the listener.
//
// Axes: +x right of a listener who has not turned, +y up, +z ahead. Azimuth is
// 0 along +z and grows toward +x; elevation grows upward. The listener's
// rotation is kept in degrees.
//
// Time. A source plays at its own pitch and length: at load, each layer is
// reduced to mono as the export reduces it (its channels averaged) and
// resampled to the engine's rate (libsoxr, the export's resampler) once, and
// the result is kept for later loads of the same audio, so moving a source,
// muting it or changing its volume never resamples and an edited source is
// resampled alone. Durations come from each source's own frames and rate.
// All layers share one clock (frames played since the last stop), so a layer
// loaded while the scene plays joins at the scene's time, as it sits in the
// export, and a seek moves every layer at once.
//
// Level. Each layer's samples are scaled by its volume; a muted layer is
// silent, and while any layer is soloed only the soloed ones sound.
//
// Threads. Everything but the audio callback runs on the GUI thread. The
// callback never allocates, frees, locks, logs or throws:
//  - the layer table is built whole by load_sources() and published through
//    a RealtimePublisher; the callback pins it once per buffer, and a
//    replaced table is freed on the GUI thread only once the callback no
//    longer holds it. A move or a level change publishes an edited copy;
//  - each layer holds the prepared samples it was loaded with, so a later
//    load or edit never frees what the callback reads;
//  - the clock is an atomic the callback advances; a seek is a request the
//    callback takes at the start of its next buffer (applied at once when no
//    stream runs);
//  - the listener pose (position and rotation) is published as one unit
//    (sequence lock; the callback never waits: after a few torn reads it keeps
//    the pose of the previous buffer);
//  - status flags and errors seen by the callback are raised as atomics and
//    written to the log by report_callback_events(), which every operation
//    below (and the player's frame timer) calls on the GUI thread.
//
// Non-finite values never reach the device: load_sources() skips a source
// whose position is not finite, the listener operations ignore non-finite
// input, and the callback replaces any non-finite output sample with 0
// before the limiter (one NaN would otherwise silence or poison the whole
// buffer through the limiter's peak).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_output.h"
#include "core/base/audio_buffer.h"
#include "core/base/realtime.h"
#include "core/base/value.h"
#include "core/binaural_decoder.h"
#include "core/head_orientation.h"

namespace qiro {

using Vec3 = std::array<double, 3>;

// One record of the scene handed to load_sources().
struct SpatialSourceData {
  std::string name;
  AudioBufferPtr audio_data;  // one-dimensional, or frames x channels
  Value position;             // (x, y, z) of numbers, logged as given
  Value id;                   // not read by the engine
  int sample_rate = 0;        // the audio's own rate; 0: already at the engine's rate
  double volume = 1.0;        // a gain on the source's samples
  bool muted = false;
  bool solo = false;  // while any layer is soloed, only soloed layers sound
};

// The levels of one layer (see set_layer_levels).
struct LayerLevels {
  double volume = 1.0;
  bool muted = false;
  bool solo = false;
};

struct ListenerRotation {
  double azimuth = 0.0;    // degrees
  double elevation = 0.0;  // degrees
  double roll = 0.0;       // degrees; kept, never used
};

struct ListenerPose {
  Vec3 position{0.0, 0.0, 0.0};
  double azimuth_degrees = 0.0;
  double elevation_degrees = 0.0;
};

struct EarGains {
  double left;
  double right;
};

// Ear gains of a source as heard from `listener`: inverse-distance level
// beyond 1 m, a cardioid per ear with head shadow, a small boost for sources
// above or below, each gain at least 0.01. Front and back sound alike.
EarGains spatial_ear_gains(const Vec3& source, const ListenerPose& listener);

// The per-buffer limiter on `count` samples: when the peak exceeds 0.9 the
// block is scaled by (0.9 + (peak - 0.9) * 0.1) / peak, then clipped to +-0.9.
// Expects finite samples (see replace_non_finite_samples).
void limit_block(float* samples, std::size_t count);

// Sets every NaN or infinite sample to 0; true when there was one.
// Real-time safe.
bool replace_non_finite_samples(float* samples, std::size_t count) noexcept;

enum class SpatialRenderer { Binaural, Panning };

struct SpatialLayerInfo {
  std::string name;
  Vec3 position;
  double duration;  // seconds, from the source's own frames and rate
  LayerLevels levels;
};

class NativeSpatialAudioEngine : private AudioRenderer {
 public:
  static constexpr double kMoveSpeed = 0.17;

  // Uses the output backend in force (audio_output()); probes the default
  // device and adopts its default rate. Inline, so only programs that use it
  // link the device library.
  explicit NativeSpatialAudioEngine(int sample_rate = 48000, int buffer_size = 1024)
      : NativeSpatialAudioEngine(audio_output(), sample_rate, buffer_size) {}
  NativeSpatialAudioEngine(AudioOutput& output, int sample_rate, int buffer_size);
  ~NativeSpatialAudioEngine();
  NativeSpatialAudioEngine(const NativeSpatialAudioEngine&) = delete;
  NativeSpatialAudioEngine& operator=(const NativeSpatialAudioEngine&) = delete;

  // Replaces the scene (also while playing); returns the number of layers.
  // A record whose position is not finite is skipped with a warning naming
  // it; the others load. Audio already prepared for the current scene (the
  // same buffer, samples and rate) is reused; other audio is reduced to mono
  // and resampled here. Throws std::invalid_argument for a record without
  // audio, with a position that is not three numbers or with a negative
  // rate, and std::runtime_error when the resampler fails; the scene is then
  // left unchanged.
  std::size_t load_sources(const std::vector<SpatialSourceData>& sources_data);

  // Sets the named layer's volume, mute and solo (the other layers' solo
  // states decide with it who sounds). False, with nothing changed, when no
  // layer has that name or the volume is not finite.
  bool set_layer_levels(std::string_view name, const LayerLevels& levels);

  // Moves the clock (every layer) to `seconds`, at least 0; while a stream
  // runs, from its next buffer.
  void seek(double seconds);

  void play();
  void pause();
  void stop();
  void cleanup();

  // Moves the named layer while the scene loads or plays: the layer table is
  // published again whole with that one position changed, and the clock goes
  // on, so nothing restarts. False, with nothing changed, when no layer has
  // that name or a coordinate is not finite.
  bool update_layer_position(std::string_view name, const Vec3& position);

  // The renderer the callback uses from its next buffer. Binaural needs a
  // head; until one is set the panning renderer plays.
  void set_renderer(SpatialRenderer renderer) { renderer_.store(renderer); }
  SpatialRenderer renderer() const { return renderer_.load(); }
  // The head the binaural renderer decodes with, from the callback's next
  // buffer; none removes it. Its decoder must take blocks of buffer_size()
  // frames (std::invalid_argument otherwise). The head is kept off the audio
  // thread: the callback only pins it.
  void set_binaural_head(std::shared_ptr<BinauralDecoder> decoder);
  // The order of the head in use (0 without one).
  int binaural_order() const { return binaural_order_; }
  bool binaural_active() const { return renderer() == SpatialRenderer::Binaural && binaural_order_ > 0; }
  // The output limiter (on by default); tests that compare the engine with
  // an offline render turn it off.
  void set_output_limiter(bool enabled) { limiter_.store(enabled); }

  // The listener operations never throw (the player calls them on every key
  // and frame). A call whose values, or whose resulting position, are not
  // finite is ignored and the pose stays; a run of such calls of one
  // operation logs one warning, and the next accepted call ends the run.
  void update_listener_position(double x, double y, double z);
  void update_listener_rotation(double azimuth, double elevation, double roll = 0.0);
  void move_listener(double dx, double dy, double dz);
  // The head tracker's orientation of the head on top of the look (see
  // core/head_orientation.h): the listener's head is the look's rotation
  // composed with this one (the look turns the body, the tracker the head on
  // it), from the callback's next buffer. Identity: no tracker. A quaternion
  // that is not finite is ignored; others are normalised.
  void set_head_orientation(const Quaternion& head);
  const Quaternion& head_orientation() const { return head_orientation_; }
  // Every change of the head's rotation gets the next number: the last one
  // published, and the one the binaural renderer turned its last block with
  // (for measuring how soon a turn is heard).
  std::uint64_t rotation_published() const { return rotation_version_; }
  std::uint64_t rotation_rendered() const { return rotation_rendered_.load(std::memory_order_relaxed); }

  double get_current_time() const;
  double get_duration() const { return duration_; }
  Vec3 get_listener_position() const { return listener_position_; }
  ListenerRotation get_listener_rotation() const { return listener_rotation_; }
  std::vector<SpatialLayerInfo> get_layer_info() const;

  int sample_rate() const { return sample_rate_; }
  int buffer_size() const { return buffer_size_; }
  bool is_playing() const { return is_playing_; }
  bool audio_available() const { return audio_available_; }
  bool has_output_stream() const { return output_stream_ != nullptr; }
  // Read position of the named layer, in frames at the engine's rate: the
  // clock, or the layer's length once it has ended (nullopt when there is no
  // such layer).
  std::optional<std::size_t> layer_current_sample(std::string_view name) const;
  // Frames of the named layer at the engine's rate (nullopt when there is none).
  std::optional<std::size_t> layer_length(std::string_view name) const;
  // How many times load_sources() has resampled audio (cached audio is not counted).
  std::size_t conversions_done() const { return conversions_done_; }

  // The audio callback's work: renders `frames` frames x 2 into `out` from the
  // current layers and pose and advances the layers and current time.
  // Real-time safe; callable without a device (never beside a running stream).
  void render(float* out, std::size_t frames) noexcept;

  // Writes the records the callback has raised since the last call. Output
  // samples the callback had to replace because they were not finite are
  // reported once per loaded scene.
  void report_callback_events();

  // Test seam: the next render fails as if an error occurred inside it.
  void inject_render_fault_for_testing() { inject_fault_.store(true); }

  // Logs once per process whether the output library is present (the first
  // engine does it; the program's start-up may call it earlier).
  static void log_output_library_status(AudioOutput& output = audio_output());

 private:
  struct Layer;
  struct LayerVoice;
  struct LayerTable;
  struct HeadSlot;
  struct HeadRotation;
  struct PreparedAudio;
  class PoseChannel;

  void render_output(float* out, std::size_t frames, unsigned status_flags) noexcept override;
  void set_up_output();
  void mark_output_unavailable() { audio_available_ = false; }
  void close_stream_quietly();

  void render_block(float* out, std::size_t frames);
  void mix_part(const LayerTable* table, std::uint64_t clock, float* out, std::size_t frames) noexcept;
  // The binaural renderer's block of `frames` (at most the head's block).
  void render_binaural_part(const LayerTable* table, const HeadSlot& head, const HeadRotation& rotation,
                            std::uint64_t position, float* out, std::size_t frames) noexcept;
  void publish_rotation();
  static void prefetch_samples(const Layer& layer, std::uint64_t position, std::size_t frames) noexcept;
  static void prefetch_block(const LayerVoice& voice) noexcept;
  // One source's audio to prepare: its buffer, the samples it held and their rate.
  struct PrepareJob {
    AudioBufferPtr audio;
    std::shared_ptr<const SampleStorage> storage;
    int source_rate;
    std::shared_ptr<PreparedAudio> result;
  };
  static std::shared_ptr<PreparedAudio> make_prepared(const AudioBufferPtr& audio, int source_rate, int engine_rate);
  void prepare_in_parallel(std::vector<PrepareJob>& jobs) const;
  double current_time_of(std::uint64_t frames) const { return static_cast<double>(frames) / sample_rate_; }
  void publish_pose();

  // The listener operations that refuse non-finite input, each with its own
  // run of refusals (see update_listener_position); an accepted call of an
  // operation clears its flag in pose_refusal_logged_.
  enum class PoseInput { Position, Rotation, Move };
  void refuse_pose_input(PoseInput input, const std::string& text);

  AudioOutput& output_;
  int sample_rate_;
  int buffer_size_;
  bool audio_available_ = false;
  bool is_playing_ = false;
  double duration_ = 0.0;
  Vec3 listener_position_{0.0, 0.0, 0.0};
  ListenerRotation listener_rotation_;
  Quaternion head_orientation_;
  std::unique_ptr<OutputStream> output_stream_;
  std::array<bool, 3> pose_refusal_logged_{};  // by PoseInput
  bool non_finite_output_logged_ = false;      // for the scene loaded now

  // Prepared audio of the current scene, for reuse by the next load.
  std::vector<std::shared_ptr<const PreparedAudio>> prepared_;
  std::size_t conversions_done_ = 0;

  // Shared with the callback.
  std::atomic<bool> stop_playback_{false};
  std::atomic<std::uint64_t> clock_{0};         // frames since the last stop
  std::atomic<std::int64_t> seek_request_{-1};  // a frame to jump to, or -1
  RealtimePublisher<LayerTable> table_;
  std::unique_ptr<PoseChannel> pose_;
  std::atomic<unsigned> pending_status_{0};
  std::atomic<int> error_slot_state_{0};  // 0 empty, 1 being written, 2 ready
  std::exception_ptr pending_error_;
  std::atomic<bool> inject_fault_{false};
  std::atomic<bool> non_finite_output_{false};
  std::atomic<SpatialRenderer> renderer_{SpatialRenderer::Binaural};
  std::atomic<bool> limiter_{true};
  std::atomic<bool> clear_tail_{false};  // set by stop(): the decoder's tail goes
  RealtimePublisher<HeadSlot> head_;
  RealtimePublisher<HeadRotation> rotation_;
  std::atomic<std::uint64_t> rotation_rendered_{0};
  int binaural_order_ = 0;
  std::uint64_t rotation_version_ = 0;

  // Callback-owned scratch (planar), sized once.
  std::vector<float> left_;
  std::vector<float> right_;
  ListenerPose callback_pose_;
  // The binaural renderer's: the encoded field, rows of bus_stride_ frames.
  std::size_t bus_stride_ = 0;
  std::vector<float> bus_;
  std::vector<float> rotated_;
  std::vector<float> faded_;
  std::vector<float> ramp_;
  std::vector<float> ramped_;                    // x * ramp of the gliding sources summed in one pass
  std::unique_ptr<HeadRotation> last_rotation_;  // the previous block's
};

}  // namespace qiro
