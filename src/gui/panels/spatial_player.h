#pragma once
// The spatial player panel: the user listens to the scene binaurally and
// walks through it. It shows a top-down map of the scene (axes, grid, every
// source as a coloured disc with its name and a height marker, the listener
// with its heading, a compass), plays the scene through the application's
// playback (the one the transport drives), and offers play, pause, stop, reset, an atmosphere preset (the
// mouse-look speed), refresh, help and full screen. The listener walks with
// W A S D (Q and E for height), looks with the arrow keys, a mouse drag or a
// gamepad, and the map zooms with Ctrl and the wheel.
//
// The scene is the scene model's, keyed by source id, whether or not any
// other panel was ever shown; the playback (integration/scene_playback.h)
// keeps the engine's layers in step with it, and the discs show the sources
// as the model names and places them. A press on a source's disc and a drag
// moves that source through the model (x and z at the map's scale, Shift: y),
// one "Move Source" step per drag; a drag on empty map turns the listener.
// Without an output device, Play is disabled and its tooltip says why.
//
// Drawing happens only on request: requests merge into one frame run when the
// GUI thread is idle, and one 33 ms loop timer, armed only when it is not
// armed already, keeps frames coming while a key is held, the mouse drags or
// the player plays. Walking steps run only in those loop frames (0.15 m per
// frame, about 4.5 m/s), so extra requests never speed the listener up.
//
// Seams: JoystickLibrary (SDL2 by default) and PlayerScheduler (Qt's timers
// by default).
//
// Threads: GUI thread only; the engine's callback runs on the audio thread
// and sees the scene and the pose only through the engine's publishing.

#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/base/value.h"
#include "core/native_spatial_player.h"
#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/panel_context.h"
#include "gui/panels/player_canvas.h"
#include "integration/scene_playback.h"

class QFrame;

namespace qiro::gui {

class Gamepad;
class JoystickLibrary;
class PlayerScheduler;

struct SpatialPlayerOptions {
  JoystickLibrary* joysticks = nullptr;        // none: SDL2
  std::shared_ptr<PlayerScheduler> scheduler;  // none: Qt's timers
};

// One source of the displayed scene.
struct PlayerSource {
  std::string id;
  std::string name;        // the scene's name; shown on the disc
  std::string layer_name;  // the engine layer's name, unique in the scene
  Value position;          // as last given (x, y, z)
  bool loaded = false;     // the engine holds a layer for it
  bool reported_non_finite = false;
};

struct ListenerRotationDegrees {
  double azimuth = 0.0;
  double elevation = 0.0;
};

struct AtmospherePreset {
  const char* key;
  const char* name;
  double rotation_factor;
};

class SpatialPlayer : public DockablePanel, public StatefulComponent, private CanvasInputHandler {
  Q_OBJECT
 public:
  static constexpr int kLoopIntervalMs = 33;
  static constexpr int kLayoutRetryMs = 50;
  static constexpr int kNotificationMs = 3000;
  static constexpr double kReportIntervalSeconds = 30.0;
  static constexpr double kWalkStep = 0.15;
  static constexpr double kMinScale = 10.0;
  static constexpr double kMaxScale = 100.0;
  static const std::vector<AtmospherePreset>& atmospheres();

  SpatialPlayer(PanelContext context, QWidget* parent_window, SpatialPlayerOptions options = {});
  ~SpatialPlayer() override;

  // ---- scene
  // Shows the scene model's sources on the map; returns the number of
  // engine layers.
  std::size_t refresh_sources();
  // Asks for one frame, merged with any other request.
  void request_render();

  // ---- transport and navigation
  void toggle_playback();
  void stop_playback();
  void reset_position();
  void toggle_fullscreen();
  void cycle_atmosphere();
  // Binaural <-> Panning (light); the choice persists. The renderer button's
  // tooltip says what is heard, with which head and what it matches.
  void toggle_renderer();
  // Asks for a SOFA file and renders with that head; a file the codec
  // cannot read is reported in an error box and the previous head stays.
  void choose_head();
  void show_help();
  // Stops the gamepad and the engine's stream; safe to repeat.
  void cleanup();
  // Takes the head tracker's current orientation as straight ahead (the
  // Recentre button, key "c"); nothing without a receiver.
  void recentre_head_tracker();
  // Shows `message` in the notification overlay for kNotificationMs (nothing
  // before the content exists) and refreshes the controls line.
  void notify(const QString& message);

  // ---- state
  NativeSpatialAudioEngine& spatial_engine() { return playback_->engine(); }
  ScenePlayback& playback() { return *playback_; }
  const std::vector<PlayerSource>& sources() const { return scene_; }
  const PlayerSource* find_source(const std::string& source_id) const;
  const Vec3& listener_pos() const { return listener_pos_; }
  const ListenerRotationDegrees& listener_rot() const { return listener_rot_; }
  bool is_playing() const;
  double scale() const { return scale_; }
  const AtmospherePreset& current_atmosphere() const { return atmospheres()[atmosphere_index_]; }
  const std::set<std::string>& keys_pressed() const { return keys_pressed_; }
  bool mouse_dragging() const { return mouse_dragging_; }
  // The source being dragged on the map, if any.
  const std::optional<std::string>& dragged_source() const { return dragged_source_; }
  bool gamepad_connected() const;
  Gamepad& gamepad() { return *gamepad_; }
  const QString& title_text() const { return title_text_; }
  const QString& subtitle_text() const { return subtitle_text_; }

  // ---- render bookkeeping
  long long frames_rendered() const { return frames_rendered_; }
  long long frames_avoided() const { return frames_avoided_; }
  // Engine layers moved in place so far (one per move of a shown source).
  long long layer_moves() const;
  bool render_pending() const { return render_pending_; }
  bool loop_armed() const { return loop_armed_; }
  bool layout_retry_armed() const { return retry_armed_; }

  // ---- widgets; none until the content is built
  PlayerCanvas* canvas() const { return canvas_; }
  QLabel* title_label() const { return title_label_; }
  QLabel* subtitle_label() const { return subtitle_label_; }
  QLabel* position_label() const { return position_label_; }
  QLabel* controls_label() const { return controls_label_; }
  QLabel* notification_label() const { return notification_label_; }
  QPushButton* play_button() const { return play_button_; }
  QPushButton* stop_button() const { return stop_button_; }
  QPushButton* reset_button() const { return reset_button_; }
  QPushButton* atmosphere_button() const { return atmosphere_button_; }
  QPushButton* renderer_button() const { return renderer_button_; }
  QPushButton* head_button() const { return head_button_; }
  // The head tracker's status line, its Recentre button and the button whose
  // menu turns listening on or off, sets the port and address and the
  // inverts; none without a receiver in the context.
  QLabel* head_tracker_label() const { return head_tracker_label_; }
  QPushButton* recentre_button() const { return recentre_button_; }
  QPushButton* tracker_button() const { return tracker_button_; }

  QPushButton* fullscreen_button() const { return fullscreen_button_; }
  QPushButton* refresh_button() const { return refresh_button_; }
  QPushButton* help_button() const { return help_button_; }
  // The overlays in placement order: title block, top-right buttons,
  // atmosphere, transport, position label, controls line, notification.
  std::vector<QWidget*> overlays() const;

 protected:
  void setup_content() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // CanvasInputHandler
  bool handles_key(int key) const override;
  void on_key_press(QKeyEvent& event) override;
  void on_key_release(QKeyEvent& event) override;
  void on_mouse_press(QMouseEvent& event) override;
  void on_mouse_move(QMouseEvent& event) override;
  void on_mouse_release(QMouseEvent& event) override;
  void on_wheel(QWheelEvent& event) override;
  void on_canvas_resized() override;
  void on_focus_lost() override;

  void register_handlers();
  void set_up_gamepad(JoystickLibrary& joysticks);
  void build_overlays(QFrame* background);
  void place_overlays();
  QRect title_geometry(int width) const;
  void set_scene_texts(const QString& title, const QString& subtitle);
  void set_subtitle(const QString& subtitle);
  void show_play_button(bool playing);
  void refresh_controls_line();
  void move_scene_source(PlayerSource& source, std::size_t index, const Value& position);
  // Play enabled only with an output device, its tooltip saying why not.
  void show_play_availability();
  void show_renderer();
  void show_head_tracker_status();
  void build_tracker_menu();
  // The source whose disc is under the canvas point, the one drawn on top first.
  std::optional<std::size_t> source_at(QPointF point) const;
  void end_source_drag();

  void render_frame();
  void report_performance();
  void arm_loop();
  void apply_walk_step();
  void push_position();
  void push_rotation();
  // Clears held keys and the drag (focus gone elsewhere) and redraws.
  void release_held_input();
  // Runs `task` later through the scheduler, unless this player is gone.
  void later(int delay_ms, std::function<void()> task);

  PanelContext context_;
  std::shared_ptr<PlayerScheduler> scheduler_;
  std::shared_ptr<bool> alive_;
  std::unique_ptr<ScenePlayback> own_playback_;  // when the context brings none
  ScenePlayback* playback_ = nullptr;

  std::vector<PlayerSource> scene_;
  std::vector<FrameSource> drawn_;  // parallel to scene_
  Vec3 listener_pos_{0.0, 0.0, 0.0};
  ListenerRotationDegrees listener_rot_;
  std::size_t atmosphere_index_ = 0;
  double scale_ = 50.0;
  double time_ = 0.0;  // animation phase; nothing advances it
  QString title_text_;
  QString subtitle_text_;

  bool render_pending_ = false;
  bool loop_armed_ = false;
  bool loop_tick_due_ = false;
  bool retry_armed_ = false;
  long long frames_rendered_ = 0;
  long long frames_avoided_ = 0;
  // The counts at the last performance report, and its time (none before the first).
  long long reported_rendered_ = 0;
  long long reported_avoided_ = 0;
  std::optional<double> last_report_time_;

  std::set<std::string> keys_pressed_;
  bool mouse_dragging_ = false;
  double last_mouse_x_ = 0.0;
  double last_mouse_y_ = 0.0;
  // A drag of a source: its id, where the press was and where the source was then.
  std::optional<std::string> dragged_source_;
  QPointF drag_origin_;
  Vec3 drag_start_position_{0.0, 0.0, 0.0};

  std::unique_ptr<Gamepad> gamepad_;
  unsigned notification_generation_ = 0;
  QRect windowed_geometry_;  // the window's place before it went full screen
  bool cleaned_up_ = false;

  QPointer<QFrame> background_;
  // The background as the event filter sees it (identity only, never cast).
  const QObject* filtered_background_ = nullptr;
  QPointer<PlayerCanvas> canvas_;
  QPointer<QWidget> title_block_;
  QPointer<QLabel> title_label_;
  QPointer<QLabel> subtitle_label_;
  QPointer<QWidget> top_buttons_;
  QPointer<QPushButton> fullscreen_button_;
  QPointer<QPushButton> refresh_button_;
  QPointer<QPushButton> help_button_;
  QPointer<QWidget> atmosphere_block_;
  QPointer<QPushButton> atmosphere_button_;
  QPointer<QPushButton> renderer_button_;
  QPointer<QPushButton> head_button_;
  QPointer<QLabel> head_tracker_label_;
  QPointer<QPushButton> recentre_button_;
  QPointer<QPushButton> tracker_button_;
  QPointer<QWidget> transport_block_;
  QPointer<QPushButton> play_button_;
  QPointer<QPushButton> stop_button_;
  QPointer<QPushButton> reset_button_;
  QPointer<QLabel> position_label_;
  QPointer<QLabel> controls_label_;
  QPointer<QLabel> notification_label_;
};

}  // namespace qiro::gui
