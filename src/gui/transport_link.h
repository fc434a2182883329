#pragma once
// The glue between the main window's playback commands, the scene's playback
// (the engine the player shares), the source registry and the transport
// panel. TransportControls is what the transport panel offers the main
// window; TransportLink drives the playback and the registry and keeps the
// panel's button, times and timeline in step with them.

#include <QString>
#include <functional>

namespace qiro {
class ScenePlayback;
class TransparentAudioEngine;
}  // namespace qiro

namespace qiro::gui {

// What the main window drives on the transport panel: its playing state and
// button, its times and timeline, and the four hooks its controls call.
class TransportControls {
 public:
  struct Hooks {
    std::function<void()> play;
    std::function<void()> pause;
    std::function<void()> stop;
    std::function<void(double percent)> on_timeline_change;
  };
  virtual ~TransportControls() = default;
  virtual void set_hooks(Hooks hooks) = 0;
  virtual bool is_playing() const = 0;
  // Sets the playing flag and shows the play button in that state
  // (" Pause", pause icon, SUCCESS; or " Play", play icon, BUTTON_NORMAL).
  virtual void show_playing(bool playing) = 0;
  virtual double total_time() const = 0;
  virtual void set_current_time(double seconds) = 0;
  virtual void set_timeline(double percent) = 0;
  virtual void update_time_display() = 0;
  virtual void set_duration(double seconds) = 0;
  // Enables Play, or disables it with a tooltip that says why.
  virtual void show_play_available(bool available, const QString& reason) {
    (void)available;
    (void)reason;
  }
};

// Runs each playback command on the scene's playback and the registry and
// mirrors it on the transport panel. The panel is looked up on every command,
// because it is created late (or never); while there is none, only the
// playback and the registry are driven.
class TransportLink {
 public:
  // The transport panel, or none while it does not exist.
  using PanelLookup = std::function<TransportControls*()>;

  TransportLink(ScenePlayback& playback, TransparentAudioEngine& registry, PanelLookup panel);

  TransportControls* panel() const { return panel_(); }

  // Nothing without an output device (the panel's Play is disabled then).
  void play();
  void pause();
  // Also rewinds the panel's timeline and time; the registry rewinds every source.
  void stop();
  // Shows the playback's state on the panel: the button, whether Play is
  // possible, and (after a stop) the rewound time.
  void show_state();
  // `percent` of the panel's timeline (0 to 100); nothing while the panel is
  // missing or has no duration.
  void seek(double percent);
  // Hands the registry's duration (the longest source) to the panel.
  void show_duration();
  // Moves the panel's timeline and time to a play position.
  void follow_position(double seconds);

 private:
  ScenePlayback& playback_;
  TransparentAudioEngine& engine_;
  PanelLookup panel_;
};

}  // namespace qiro::gui
