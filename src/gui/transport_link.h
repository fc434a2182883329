#pragma once
// The glue between the main window's playback commands, the source registry
// and the transport panel. TransportControls is what the transport panel
// offers the main window; TransportLink drives the registry and keeps the
// panel's button, times and timeline in step with it.

#include <functional>

namespace qiro {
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
};

// Runs each playback command on the registry and mirrors it on the transport
// panel. The panel is looked up on every command, because it is created late
// (or never); while there is none, only the registry is driven.
class TransportLink {
 public:
  // The transport panel, or none while it does not exist.
  using PanelLookup = std::function<TransportControls*()>;

  TransportLink(TransparentAudioEngine& engine, PanelLookup panel);

  TransportControls* panel() const { return panel_(); }

  void play();
  void pause();
  // Also rewinds the panel's timeline and time; the registry rewinds every source.
  void stop();
  // `percent` of the panel's timeline (0 to 100); nothing while the panel is
  // missing or has no duration.
  void seek(double percent);
  // Hands the registry's duration (the longest source) to the panel.
  void show_duration();
  // Moves the panel's timeline and time to the registry's play position.
  void follow_position(double seconds);

 private:
  TransparentAudioEngine& engine_;
  PanelLookup panel_;
};

}  // namespace qiro::gui
