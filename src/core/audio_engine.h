#pragma once
// The source registry: one AudioSource per source in the scene (its audio,
// shared with the sample store's record, its position, volume, mute flag and
// read position), plus a single-source preview played to the default output
// device.
//
// The scene model (integration/scene_model.h) is the registry's one writer:
// it registers, moves, mutes and removes sources and announces each change
// itself, so the registry announces nothing.
//
// Threads. Every operation runs on the GUI thread. The preview callback runs
// on the output library's audio thread and never waits for the GUI thread:
// the GUI thread publishes an immutable preview snapshot (previewed source,
// its buffer and the playing flag) whole through a RealtimePublisher, and the
// callback (like get_source_preview_sample, which may run beside it) pins the
// current snapshot for one block. The read position and the volume are
// atomics of the source, so a seek and the callback's advance never tear;
// when a seek lands during a block, the seek wins. Sources and buffers that
// the callback may be reading are kept alive by the snapshot and freed on the
// GUI thread, at a later publish or with the registry.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_output.h"
#include "core/base/ordered_map.h"
#include "core/base/realtime.h"
#include "core/base/value.h"
#include "core/deferred_status_log.h"

namespace qiro {

// One registered source.
class AudioSource {
 public:
  AudioSource(std::string source_id, AudioBufferPtr audio_data, int sample_rate, int channels, std::string bit_depth,
              std::array<double, 3> position, ValueMap format_info);
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;

  std::string source_id;
  // Shared with the sample record. Replace it through the registry
  // (TransparentAudioEngine::replace_source_audio) so the preview follows.
  AudioBufferPtr audio_data;
  int sample_rate;
  int channels;
  std::string bit_depth;
  std::array<double, 3> position;
  std::atomic<double> volume{1.0};
  ValueMap format_info;  // the decoded record handed over at registration
  std::atomic<std::int64_t> current_position{0};
  bool is_playing = false;
  bool is_muted = false;
  double duration;      // fixed at registration
  std::int64_t frames;  // fixed at registration

  void reset_playback();
  // Read position at `seconds`, truncated toward zero and kept within
  // [0, current number of frames].
  void set_position(double seconds);
};

using AudioSourcePtr = std::shared_ptr<AudioSource>;

class TransparentAudioEngine {
 public:
  static constexpr unsigned long kPreviewFramesPerBuffer = 1024;

  // Takes the output backend in force (audio_output()) unless one is given.
  // Inline, so only programs that use it link the device library.
  TransparentAudioEngine() : TransparentAudioEngine(audio_output()) {}
  explicit TransparentAudioEngine(AudioOutput& output);
  virtual ~TransparentAudioEngine();
  TransparentAudioEngine(const TransparentAudioEngine&) = delete;
  TransparentAudioEngine& operator=(const TransparentAudioEngine&) = delete;

  // Logs, once per process, whether preview output can work at all. The
  // program's loading step calls it so the record comes before the banner.
  static void log_output_availability(const AudioOutput& output);

  // Registers a source from a decoded sample record ("audio_data",
  // "sample_rate", "channels", "bit_depth"); replaces a source of that id.
  bool add_source(const std::string& source_id, const ValueMap& audio_data,
                  const Value& position = Value::tuple({0, 0, 0}));
  void set_source_position(const std::string& source_id, const Value& position);
  void set_source_volume(const std::string& source_id, double volume);
  void mute_source(const std::string& source_id);
  void unmute_source(const std::string& source_id);
  void set_source_mute(const std::string& source_id, bool muted);
  bool is_source_muted(const std::string& source_id) const;
  void solo_source(const std::string& source_id);
  void unsolo_all_sources();
  bool remove_source(const std::string& source_id);
  void clear_sources();
  // Empties the registry without events or logs (project loading).
  void forget_all_sources();
  // Gives a registered source a new buffer (duration and frames stay as
  // registered); the preview reads the new buffer from its next block.
  bool replace_source_audio(const std::string& source_id, AudioBufferPtr audio);
  // Gives a registered source a new buffer and takes its length from it
  // (frames, and duration at the source's rate): for callers that know the
  // source's audio was edited after registration.
  bool refresh_source_audio(const std::string& source_id, AudioBufferPtr audio);

  void play();
  void pause();
  void stop();
  void seek(double seconds);
  double get_duration() const;
  bool is_source_playing(const std::string& source_id) const;
  void set_position_callback(std::function<void(double)> callback);
  const std::function<void(double)>& position_callback() const { return position_callback_; }

  const OrderedMap<std::string, AudioSourcePtr>& sources() const { return sources_; }
  AudioSource* get_source(const std::string& source_id) const;

  bool start_source_preview(const std::string& source_id, double start_position = 0.0);
  void pause_source_preview();
  void stop_source_preview();
  void seek_source_preview(double position);
  // The next preview block, frames x 2 interleaved 32-bit floats.
  std::vector<float> get_source_preview_sample(std::size_t frame_count = 512);

  bool preview_available() const { return preview_available_; }
  const std::optional<std::string>& previewed_source_id() const { return preview_source_id_; }
  double preview_time() const { return preview_time_; }
  bool preview_playing() const { return preview_playing_; }
  bool has_preview_stream() const { return static_cast<bool>(preview_stream_); }

  void cleanup();

 private:
  // What the preview callback reads; published whole by the GUI thread.
  struct PreviewSnapshot {
    AudioSourcePtr source;  // none: nothing previewed, or no longer registered
    AudioBufferPtr buffer;
    bool playing = false;
  };

  class PreviewRenderer : public AudioRenderer {
   public:
    explicit PreviewRenderer(TransparentAudioEngine& engine) : engine_(engine) {}
    void render_output(float* out, std::size_t frames, unsigned status_flags) noexcept override;

   private:
    TransparentAudioEngine& engine_;
  };

  AudioSource* find_or_warn(const std::string& source_id, const char* purpose) const;
  void publish_preview();
  // Fills `out` (frames x 2) with the next preview block; real-time safe.
  void render_preview(float* out, std::size_t frames) noexcept;
  bool open_preview_stream(const AudioSource& source);
  void close_preview_stream();

  AudioOutput& output_;
  bool preview_available_;
  OrderedMap<std::string, AudioSourcePtr> sources_;
  std::function<void(double)> position_callback_;

  std::optional<std::string> preview_source_id_;
  double preview_time_ = 0.0;
  bool preview_playing_ = false;
  PreviewRenderer renderer_{*this};
  RealtimePublisher<PreviewSnapshot> preview_snapshot_;
  DeferredStatusLog status_log_;
  std::unique_ptr<OutputStream> preview_stream_;
};

using AudioEngine = TransparentAudioEngine;

}  // namespace qiro
