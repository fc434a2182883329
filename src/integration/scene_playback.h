#pragma once
// The application's one playback of the scene: the real-time spatial engine
// kept in step with the scene model, and the one clock that the transport and
// the spatial player both drive and show.
//
// It follows the model's events (subscribe it before any panel that reads
// its layers, so that they see the engine already changed):
//  - a move (SOURCE_POSITION_CHANGED) moves that one layer in place, without
//    restarting playback;
//  - volume, mute and solo (SOURCE_MUTED/_UNMUTED/_MODIFIED) change the
//    layers' levels, never the loaded audio;
//  - an edit of a source's audio (AUDIO_DATA_EDITED) loads the scene again;
//    the engine converts only the audio it has not prepared before;
//  - added, removed and renamed sources and a new scene load it again.
// Each source is one layer; repeated names get unique layer names ("Kick",
// "Kick (2)"). A source whose place is not finite is kept out of the engine
// until it has one.
//
// It also holds what the player renders with: the binaural renderer (the
// default) with a measured head, the MIT KEMAR set unless the user chose a
// SOFA file, at the export's default order, or the light panning renderer.
// The choices persist in ~/.qiro_studio/player.json. The head is loaded when
// it is first needed (the first Play), or at once when the user chooses one.
//
// Play, pause and stop announce PLAYBACK_STARTED, PLAYBACK_PAUSED and
// PLAYBACK_STOPPED (component "ScenePlayback"), so every view of the
// transport shows the same state whoever pressed the button.
//
// Threads: GUI thread only; the engine's callback runs on the audio thread.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_output.h"
#include "core/native_spatial_player.h"
#include "core/state_manager.h"

namespace qiro {

class SceneModel;

// One source of the scene as the engine holds it.
struct PlaybackLayer {
  std::string source_id;
  std::string layer_name;  // unique in the scene
  bool loaded = false;     // false while the source's place is not finite
};

class ScenePlayback : public StatefulComponent {
 public:
  static constexpr const char* kComponentName = "ScenePlayback";

  // The engine plays through `output` at its default device's rate.
  explicit ScenePlayback(SceneModel& scene, AudioOutput& output = audio_output(), int buffer_size = 1024);
  ~ScenePlayback() override;
  ScenePlayback(const ScenePlayback&) = delete;
  ScenePlayback& operator=(const ScenePlayback&) = delete;

  NativeSpatialAudioEngine& engine() { return *engine_; }
  const NativeSpatialAudioEngine& engine() const { return *engine_; }

  // Loads every source of the scene into the engine again; returns the
  // number of layers. Throws what the engine's load throws, with the
  // previous layers left in place.
  std::size_t reload();
  const std::vector<PlaybackLayer>& layers() const { return layers_; }
  const PlaybackLayer* layer(std::string_view source_id) const;
  // Layers moved in place so far (one per move of a loaded source).
  long long layer_moves() const { return layer_moves_; }

  // ---- transport
  // Whether there is an output device to play through.
  bool can_play() const { return engine_->audio_available(); }
  // The reason shown where Play is disabled.
  static const char* unavailable_reason();
  bool is_playing() const { return playing_; }
  // Starts (or resumes) the scene; false, with nothing changed, when there is
  // no output device. The scene counts as playing also while it has no
  // sources: the first one added starts to sound.
  bool play();
  void pause();
  // Stops and rewinds the clock to 0.
  void stop();
  void seek(double seconds);
  double time() const { return engine_->get_current_time(); }
  // The longest source, in seconds at its own rate.
  double duration() const { return engine_->get_duration(); }

  // ---- what the player renders with
  SpatialRenderer renderer() const { return renderer_; }
  // Also persisted; Binaural loads the head when none is loaded yet.
  void set_renderer(SpatialRenderer renderer);
  // The SOFA file the user chose; empty for the default head.
  const std::string& head_file() const { return head_file_; }
  // Loads the head of `file` (empty: the default) and uses it from the next
  // block; the choice persists. Throws std::invalid_argument with the
  // codec's reason for a file it cannot read: the previous head stays.
  void choose_head(const std::string& file);
  // The head in use (none loaded yet: no decoder).
  const BinauralHead& head() const { return head_; }
  // The ambisonic order the binaural renderer encodes at.
  int order() const { return order_; }
  // One line for the player: what is rendered, with which head, and what it
  // matches.
  std::string describe() const;
  // Where the choices are kept.
  static std::filesystem::path settings_file();

 private:
  void follow_move(const std::optional<std::string>& source_id);
  void follow_levels(const std::optional<std::string>& source_id);
  // reload() for the events: a failure is logged and the previous layers stay.
  void reload_logged();
  void resume_if_playing();
  // Loads the chosen head when the binaural renderer needs one; a chosen
  // file that no longer reads is logged and the default head used instead.
  void ensure_head();
  void read_settings();
  void write_settings() const;

  SceneModel& scene_;
  std::unique_ptr<NativeSpatialAudioEngine> engine_;
  std::vector<PlaybackLayer> layers_;
  long long layer_moves_ = 0;
  bool playing_ = false;
  SpatialRenderer renderer_ = SpatialRenderer::Binaural;
  std::string head_file_;
  BinauralHead head_;
  int order_;
};

}  // namespace qiro
