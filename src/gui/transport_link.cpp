/*
 * Carries the transport commands to the scene playback and the registry and mirrors each one on
 * the panel, which is fetched through the lookup on every call and skipped while it is null. Seek
 * and follow_position convert between timeline percent and seconds using the panel's total time,
 * so both do nothing until that time is positive.
 */
#include "gui/transport_link.h"

#include <utility>

#include "core/audio_engine.h"
#include "integration/scene_playback.h"

namespace qiro::gui {

TransportLink::TransportLink(ScenePlayback& playback, TransparentAudioEngine& registry, PanelLookup panel)
    : playback_(playback), engine_(registry), panel_(std::move(panel)) {}

void TransportLink::play() {
  // When the playback refuses to start, the registry is left alone and the panel is brought back
  // in line with the playback, including why Play is unavailable.
  if (!playback_.play()) {
    show_state();
    return;
  }
  if (TransportControls* t = panel()) t->show_playing(true);
  engine_.play();
}

void TransportLink::pause() {
  if (TransportControls* t = panel()) t->show_playing(false);
  playback_.pause();
  engine_.pause();
}

void TransportLink::show_state() {
  TransportControls* t = panel();
  if (t == nullptr) return;
  t->show_play_available(playback_.can_play(), ScenePlayback::unavailable_reason());
  // The button is restyled only when its flag disagrees with the playback.
  if (t->is_playing() != playback_.is_playing()) t->show_playing(playback_.is_playing());
}

void TransportLink::stop() {
  if (TransportControls* t = panel()) {
    t->show_playing(false);
    t->set_timeline(0.0);
    t->set_current_time(0.0);
    t->update_time_display();
  }
  playback_.stop();
  engine_.stop();
}

void TransportLink::seek(double percent) {
  TransportControls* t = panel();
  if (t == nullptr || t->total_time() <= 0.0) return;
  // Example: 25 percent of a 200-second total seeks the playback and the registry to 50 seconds.
  const double seconds = percent / 100.0 * t->total_time();
  playback_.seek(seconds);
  engine_.seek(seconds);
  t->set_current_time(seconds);
  t->update_time_display();
}

void TransportLink::show_duration() {
  const double duration = engine_.get_duration();
  if (TransportControls* t = panel()) t->set_duration(duration);
}

void TransportLink::follow_position(double seconds) {
  TransportControls* t = panel();
  if (t == nullptr || t->total_time() <= 0.0) return;
  // The inverse of seek: 50 seconds of a 200-second total puts the timeline at 25 percent.
  t->set_timeline(seconds / t->total_time() * 100.0);
  t->set_current_time(seconds);
  t->update_time_display();
}

}  // namespace qiro::gui
