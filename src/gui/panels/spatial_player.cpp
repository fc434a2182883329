/*
 * Shows the scene's sources on a plan-view canvas around a listener, who walks and looks with
 * keys, mouse and gamepad; the user can also drag sources in the scene and drive playback, the
 * renderer and the head tracker. Scene-model and playback events reach registered state handlers,
 * which update scene_ and its parallel drawn_ list; render_frame passes drawn_ to build_frame and
 * the canvas. Every redraw goes through request_render, which merges requests into one idle task.
 * A frame re-arms a single loop timer only while keys, drags or playback need motion, and each
 * loop tick applies one walk step. Deferred tasks check a shared flag that the destructor clears,
 * and overlay widgets float over the canvas, placed by place_overlays whenever their text or the
 * background's size changes.
 */
#include "gui/panels/spatial_player.h"

#include <fmt/format.h>

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/logging.h"
#include "gui/error_dialogs.h"
#include "gui/head_tracker_receiver.h"
#include "gui/icons.h"
#include "gui/panels/gamepad.h"
#include "gui/panels/player_scheduler.h"
#include "gui/theme.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"

namespace qiro::gui {

namespace {

// Every log line of this file goes through this one named logger.
Logger& logger() { return get_logger("gui.panels.spatial_player"); }

constexpr const char* kPanelBackground = "#0a0a0a";
constexpr const char* kPrimary = "#00d4ff";
constexpr const char* kText = "#ffffff";
constexpr const char* kTextSecondary = "#b0b0b0";

// The welcome pair is what the labels show until refresh_sources or an error sets other texts
// through set_scene_texts and set_subtitle.
const QString kWelcomeTitle = "Welcome to Spatial Audio";
const QString kWelcomeSubtitle = "Add audio sources to begin your journey through 3D sound";
const QString kEmptySceneSubtitle = "Add audio files to create your 3D soundscape";
const QString kLoadedSubtitle = "Press play and use WASD to walk through your music";
const QString kErrorSubtitle = "Error loading sources";

// refresh_controls_line shows this line while a gamepad is connected and the keyboard line
// otherwise.
const QString kGamepadControls =
    "\U0001F3AE Left Stick: Move | Right Stick: Look | A: Play/Pause | Y: Reset | Bumpers: Elevation | "
    "\u2328\uFE0F WASD: Move | Arrows: Look | Space: Play/Pause | Q/E: Up/Down | R: Reset";
const QString kKeyboardControls =
    "\u2328\uFE0F WASD: Move | Arrow Keys: Look | Q/E: Up/Down | Space: Play/Pause | R: Reset | Ctrl+Scroll: Zoom";

const QString kHelpText =
    "IMMERSIVE SPATIAL PLAYER\n\nMovement:\n\u2022 WASD - Move horizontally\n\u2022 Q/E - Move up/down\n"
    "\u2022 Mouse drag - Look around\n\u2022 Drag a source - Move it (Shift+drag: up/down)";

// QString::fromStdString reads the bytes as UTF-8, so source names keep non-ASCII letters.
QString qtext(const std::string& text) { return QString::fromStdString(text); }

// std::fmod keeps the dividend's sign, so -30 gives -30 and adding 360 makes 330. The second check
// catches a tiny negative remainder such as -1e-17 that rounds to exactly 360.0 after the
// addition, keeping the result in [0, 360).
double wrap_degrees(double degrees) {
  double wrapped = std::fmod(degrees, 360.0);
  if (wrapped < 0.0) wrapped += 360.0;
  if (wrapped >= 360.0) wrapped -= 360.0;
  return wrapped;
}

// Yields nullopt unless the value is a list of exactly three numbers; one non-number element
// rejects the whole list.
std::optional<Vec3> three_numbers(const Value& position) {
  if (!position.is_list() || position.as_list().size() != 3) return std::nullopt;
  Vec3 xyz{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& coordinate = position.as_list()[i];
    if (!coordinate.is_number()) return std::nullopt;
    xyz[i] = coordinate.to_double();
  }
  return xyz;
}

// A NaN or infinite coordinate in any axis makes the position non-finite; such sources are passed
// over by hit tests and reported by render_frame.
bool finite(const Vec3& xyz) { return std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]); }

// The key's name as the player's key table uses it: lower case, "space",
// "left", "escape", a letter for letter keys whatever Shift or Caps Lock.
std::string key_name(const QKeyEvent& event) {
  const int key = event.key();
  // Qt::Key_A to Qt::Key_Z are consecutive codes, so Qt::Key_D gives 'a' + 3, the name "d".
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
  switch (key) {
    case Qt::Key_Space:
      return "space";
    case Qt::Key_Left:
      return "left";
    case Qt::Key_Right:
      return "right";
    case Qt::Key_Up:
      return "up";
    case Qt::Key_Down:
      return "down";
    case Qt::Key_Escape:
      return "escape";
    default:
      break;
  }
  // Other keys use Qt's portable key name, for example "F1" becoming "f1", and fall back to the
  // typed text when Qt has no name for the code.
  const QString text = QKeySequence(key).toString();
  return (text.isEmpty() ? event.text() : text).toLower().toStdString();
}

// Per-widget colours and font as style declarations; hover may change both.
struct OverlayStyle {
  // Aggregate initialisation fills these in order (family, size, bold, text colour, background,
  // padding), so a style written as {"Arial", 28, true, kPrimary} keeps the panel background and
  // no padding.
  QString family = "Arial";
  int point_size = 10;
  bool bold = false;
  QString text = kText;
  QString background = kPanelBackground;
  QString padding = "0px";
};

void style_overlay(QWidget* widget, const OverlayStyle& style) {
  // The border is always zero; these declarations carry no state selector, so they are the
  // widget's normal look.
  set_style_declarations(widget, {{"font-family", style.family},
                                  {"font-size", QString("%1pt").arg(style.point_size)},
                                  {"font-weight", style.bold ? "bold" : "normal"},
                                  {"color", style.text},
                                  {"background-color", style.background},
                                  {"border", "0px"},
                                  {"padding", style.padding}});
}

QLabel* overlay_label(QWidget* parent, const QString& text, const OverlayStyle& style) {
  auto* label = new QLabel(text, parent);
  style_overlay(label, style);
  return label;
}

// A borderless button with the hand cursor that never takes the focus from
// the canvas; the pointer over it changes background and text colour.
QPushButton* overlay_button(QWidget* parent, const QString& text, const OverlayStyle& style,
                            const QString& hover_background, const QString& hover_text) {
  auto* button = new QPushButton(text, parent);
  // Because the button never takes focus, keys pressed after a click still reach the canvas and
  // keep driving movement.
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  // With auto-default off, Enter in the window does not press this button.
  button->setAutoDefault(false);
  style_overlay(button, style);
  set_style_declarations(button, {{"background-color", hover_background}, {"color", hover_text}}, ":hover");
  // The pressed state looks the same as hover, so a click shows no extra colour change.
  set_style_declarations(button, {{"background-color", hover_background}, {"color", hover_text}}, ":pressed");
  return button;
}

QWidget* overlay_block(QWidget* parent, QBoxLayout* layout) {
  auto* block = new QWidget(parent);
  // A plain QWidget paints no style-sheet background without this attribute, so the block would be
  // see-through over the canvas.
  block->setAttribute(Qt::WA_StyledBackground);
  set_style_declarations(block, {{"background-color", kPanelBackground}});
  // Zero margins keep the block as tight as its children; the block takes ownership of the layout.
  layout->setContentsMargins(0, 0, 0, 0);
  block->setLayout(layout);
  return block;
}

}  // namespace

const std::vector<AtmospherePreset>& SpatialPlayer::atmospheres() {
  // Built once on first use; this order is the one cycle_atmosphere steps through, wrapping from
  // the last preset back to the first.
  static const std::vector<AtmospherePreset> presets{
      {"natural", "Natural", 1.0}, {"dynamic", "Dynamic", 2.0}, {"immersive", "Immersive", 1.5}};
  return presets;
}

SpatialPlayer::SpatialPlayer(PanelContext context, QWidget* parent_window, SpatialPlayerOptions options)
    : DockablePanel("spatial_player", "Spatial Audio Player", parent_window),
      StatefulComponent("SpatialPlayer"),
      context_(std::move(context)),
      scheduler_(options.scheduler ? std::move(options.scheduler) : make_qt_player_scheduler()),
      alive_(std::make_shared<bool>(true)),
      title_text_(kWelcomeTitle),
      subtitle_text_(kWelcomeSubtitle) {
  // Without a playback in the context the player builds and owns one on the scene and points the
  // context at it, so the rest of the code uses playback_ whoever owns it.
  if (context_.playback == nullptr) {
    own_playback_ = std::make_unique<ScenePlayback>(*context_.scene);
    context_.playback = own_playback_.get();
  }
  playback_ = context_.playback;
  // Joysticks come from the options when given, otherwise from the SDL library.
  set_up_gamepad(options.joysticks != nullptr ? *options.joysticks : sdl_joystick_library());
  default_width = 1200;
  default_height = 800;
  // Handlers are registered only once playback and gamepad exist, because they call into both.
  register_handlers();
}

SpatialPlayer::~SpatialPlayer() {
  *alive_ = false;
  // Unsubscribing before anything else is torn down keeps state events from reaching a
  // half-destroyed player.
  cleanup_state_subscriptions();
  // Closes the scene's gesture if a source drag is still open.
  end_source_drag();
  gamepad_->cleanup();
  // The window goes while this object is whole: closing it moves the focus,
  // and the canvas reports that to this player.
  if (QWidget* panel_window = window()) {
    // No event of a child being torn down reaches this filter.
    if (background_) background_->removeEventFilter(this);
    panel_window->removeEventFilter(this);
    delete panel_window;
  }
}

void SpatialPlayer::set_up_gamepad(JoystickLibrary& joysticks) {
  GamepadActions actions;
  // Walk and rise move the listener by offsets while face sets the azimuth outright; each pushes
  // the new value to the engine and asks for a frame.
  actions.walk = [this](double dx, double dz) {
    listener_pos_[0] += dx;
    listener_pos_[2] += dz;
    push_position();
    request_render();
  };
  actions.face = [this](double azimuth) {
    listener_rot_.azimuth = azimuth;
    push_rotation();
    request_render();
  };
  actions.rise = [this](double dy) {
    listener_pos_[1] += dy;
    push_position();
    request_render();
  };
  actions.toggle_playback = [this] { toggle_playback(); };
  actions.reset_position = [this] { reset_position(); };
  actions.notify = [this](const std::string& message) { notify(qtext(message)); };
  gamepad_ = std::make_unique<Gamepad>(joysticks, *scheduler_, std::move(actions));
  // set_up runs only after the gamepad holds its actions, so any early callback already reaches
  // this player.
  gamepad_->set_up();
}

// False while no gamepad object exists.
bool SpatialPlayer::gamepad_connected() const { return gamepad_ && gamepad_->connected(); }

void SpatialPlayer::later(int delay_ms, std::function<void()> task) {
  std::weak_ptr<bool> alive = alive_;
  // The weak pointer fails to lock once alive_ is released, and *living is false once the
  // destructor has begun; either way the task is dropped.
  auto guarded = [alive, task = std::move(task)] {
    if (const auto living = alive.lock(); living && *living) task();
  };
  // A delay of zero or less queues the task for when the event loop is idle; a positive delay
  // starts a timer.
  if (delay_ms <= 0)
    scheduler_->run_when_idle(std::move(guarded));
  else
    scheduler_->run_after(delay_ms, std::move(guarded));
}

// ------------------------------------------------------------------ events

void SpatialPlayer::register_handlers() {
  register_state_handler("on_source_position_changed", [this](const StateChange& change) {
    // One source named, or several moved by one action: each shown source
    // takes its place in the scene.
    for (std::size_t index = 0; index < scene_.size(); ++index) {
      PlayerSource& source = scene_[index];
      // With a source id only that source matches; without one, every shown source is compared
      // with the scene.
      if (change.source_id && source.id != *change.source_id) continue;
      const SceneSource* placed = context_.scene->find(source.id);
      // A shown source missing from the scene is passed over here; the removal event's refresh
      // takes it out of the list.
      if (placed == nullptr) continue;
      const Value position = position_value(placed->position);
      // Unchanged positions are passed over, so an event for a multi-source move touches only the
      // sources that actually moved.
      if (position == source.position) continue;
      move_scene_source(source, index, position);
    }
    request_render();
  });
  // Added, removed and renamed sources and a loaded project all rebuild the whole list from the
  // playback layers.
  const auto refresh = [this](const StateChange&) {
    refresh_sources();
    request_render();
  };
  register_state_handler("on_source_added", refresh);
  register_state_handler("on_source_removed", refresh);
  register_state_handler("on_source_renamed", refresh);
  register_state_handler("on_project_loaded", refresh);
  // Play, pause and stop from anywhere (the transport too) show here.
  const auto transport = [this](const StateChange&) {
    show_play_button(is_playing());
    request_render();
  };
  register_state_handler("on_playback_started", transport);
  register_state_handler("on_playback_paused", transport);
  register_state_handler("on_playback_stopped", transport);
  // Subscribes to the eight events whose handlers are registered above.
  for (StateEvent event : {StateEvent::SOURCE_POSITION_CHANGED, StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED,
                           StateEvent::SOURCE_RENAMED, StateEvent::PROJECT_LOADED, StateEvent::PLAYBACK_STARTED,
                           StateEvent::PLAYBACK_PAUSED, StateEvent::PLAYBACK_STOPPED})
    subscribe_to_state(event);
}

// ------------------------------------------------------------------- scene

const PlayerSource* SpatialPlayer::find_source(const std::string& source_id) const {
  // Linear search by id; the returned pointer points into scene_ and no longer holds after
  // refresh_sources replaces the list.
  const auto found =
      std::find_if(scene_.begin(), scene_.end(), [&](const PlayerSource& s) { return s.id == source_id; });
  return found != scene_.end() ? &*found : nullptr;
}

std::size_t SpatialPlayer::refresh_sources() {
  // Without a title label the window is not built yet, so a failure is only logged and no subtitle
  // is set.
  const bool headless = title_label_ == nullptr;
  try {
    std::vector<PlayerSource> scene;
    std::size_t loaded = 0;
    // The list follows the playback's layer order and keeps only layers whose source still exists
    // in the scene; name and position come from the scene, the loaded flag from the layer.
    for (const PlaybackLayer& layer : playback_->layers()) {
      const SceneSource* entry = context_.scene->find(layer.source_id);
      if (entry == nullptr) continue;
      PlayerSource source;
      source.id = entry->id;
      source.name = entry->name;
      source.layer_name = layer.layer_name;
      source.position = position_value(entry->position);
      source.loaded = layer.loaded;
      loaded += layer.loaded ? 1 : 0;
      scene.push_back(std::move(source));
    }
    // scene_ is replaced only once the new list is complete, so a throw while building it leaves
    // the previous list in place.
    scene_ = std::move(scene);
    // drawn_ runs parallel to scene_, index for index; render_frame, source_at and
    // move_scene_source all rely on that match.
    drawn_.clear();
    drawn_.reserve(scene_.size());
    for (const PlayerSource& source : scene_) {
      const QString name = qtext(source.name);
      const std::optional<Vec3> xyz = three_numbers(source.position);
      drawn_.push_back({name, *xyz, source_colour(name), name_length(name)});
    }

    if (scene_.empty()) {
      set_scene_texts(kWelcomeTitle, kEmptySceneSubtitle);
    } else {
      const auto first_loaded =
          std::find_if(scene_.begin(), scene_.end(), [](const PlayerSource& s) { return s.loaded; });
      // One loaded source shows its own name as the title; otherwise the count is shown, so 3
      // loaded out of 4 gives "3 Sources Loaded" and none loaded gives "0 Sources Loaded".
      const QString title = loaded == 1 && first_loaded != scene_.end() ? qtext(first_loaded->name)
                                                                        : QString("%1 Sources Loaded").arg(loaded);
      set_scene_texts(title, kLoadedSubtitle);
      logger().info("Loaded {} sources into immersive player", loaded);
    }
    // Returns the number of loaded layers, or 0 when building the list throws.
    return loaded;
  } catch (const std::exception& e) {
    if (headless) {
      logger().error("Headless refresh failed: {}", e.what());
    } else {
      logger().error("Failed to refresh sources: {}", e.what());
      set_subtitle(kErrorSubtitle);
    }
    return 0;
  }
}

void SpatialPlayer::set_scene_texts(const QString& title, const QString& subtitle) {
  // The texts are kept in fields even without labels, so build_overlays creates the labels with
  // the latest texts.
  title_text_ = title;
  if (title_label_) title_label_->setText(title);
  set_subtitle(subtitle);
}

void SpatialPlayer::set_subtitle(const QString& subtitle) {
  subtitle_text_ = subtitle;
  if (subtitle_label_) {
    subtitle_label_->setText(subtitle);
    // A new subtitle can change the title block's size, so the overlays are placed again.
    place_overlays();
  }
}

void SpatialPlayer::move_scene_source(PlayerSource& source, std::size_t index, const Value& position) {
  const Vec3 xyz = *three_numbers(position);
  source.position = position;
  // The drawn entry at the same index gets the same coordinates, keeping the two lists in step.
  drawn_[index].position = xyz;
  logger().debug("Player: Updated {} position to {}", source.name, position.repr());
  // A non-finite position is still stored and drawn (build_frame skips it), but the report flag
  // stays set so the error is logged only once.
  if (!finite(xyz)) return;
  // Back at a finite place the flag is cleared, so a later non-finite position is reported again.
  source.reported_non_finite = false;
  // The playback has loaded a source that was kept out while its place was not finite.
  if (const PlaybackLayer* layer = playback_->layer(source.id)) source.loaded = layer->loaded;
}

// The count of layer moves as the playback reports it.
long long SpatialPlayer::layer_moves() const { return playback_->layer_moves(); }

// --------------------------------------------------------------- transport

void SpatialPlayer::show_play_button(bool playing) {
  // Does nothing before the window is built.
  if (!play_button_) return;
  play_button_->setText(playing ? " Pause" : " Play");
  play_button_->setIcon(get_qicon(playing ? "pause" : "play", 20, kPrimary));
}

bool SpatialPlayer::is_playing() const { return playback_->is_playing(); }

void SpatialPlayer::show_play_availability() {
  if (!play_button_) return;
  // When play is not possible the button is disabled and its tooltip gives the playback's reason;
  // otherwise the tooltip is emptied.
  const bool available = playback_->can_play();
  play_button_->setEnabled(available);
  play_button_->setToolTip(available ? QString() : QString(ScenePlayback::unavailable_reason()));
}

// The playback announces the change; the button follows it (see register_handlers).
void SpatialPlayer::toggle_playback() {
  // If play() fails, the button's availability and tooltip are refreshed to show why.
  if (playback_->is_playing())
    playback_->pause();
  else if (!playback_->play())
    show_play_availability();
  request_render();
}

void SpatialPlayer::stop_playback() {
  playback_->stop();
  request_render();
}

void SpatialPlayer::reset_position() {
  // The listener goes back to the origin facing straight ahead, and the engine receives both
  // values at once rather than on the next frame.
  listener_pos_ = {0.0, 0.0, 0.0};
  listener_rot_ = {0.0, 0.0};
  spatial_engine().update_listener_position(0.0, 0.0, 0.0);
  spatial_engine().update_listener_rotation(0.0, 0.0);
  request_render();
}

// Window managers may refuse full screen to tool windows (openbox does), so
// the panel's window is an ordinary window while it fills the screen.
void SpatialPlayer::toggle_fullscreen() {
  QWidget* panel_window = window();
  if (panel_window == nullptr) return;
  // Keeps every flag except the window-type bits, so only the type switches between Tool and
  // Window.
  const Qt::WindowFlags hints = panel_window->windowFlags() & ~Qt::WindowType_Mask;
  if (panel_window->isFullScreen()) {
    panel_window->setWindowFlags(hints | Qt::Tool);
    panel_window->showNormal();
    // The geometry saved on entering full screen is restored on leaving; it is invalid only if
    // full screen was never entered.
    if (windowed_geometry_.isValid()) panel_window->setGeometry(windowed_geometry_);
  } else {
    windowed_geometry_ = panel_window->geometry();
    panel_window->setWindowFlags(hints | Qt::Window);
    panel_window->showFullScreen();
  }
  // Activation brings the keyboard back to this window after its flags and state changed.
  panel_window->activateWindow();
}

void SpatialPlayer::cycle_atmosphere() {
  // With three presets index 2 wraps back to 0.
  atmosphere_index_ = (atmosphere_index_ + 1) % atmospheres().size();
  if (atmosphere_button_) {
    atmosphere_button_->setText(current_atmosphere().name);
    place_overlays();
  }
  request_render();
}

void SpatialPlayer::show_renderer() {
  if (!renderer_button_) return;
  const bool binaural = playback_->renderer() == SpatialRenderer::Binaural;
  renderer_button_->setText(binaural ? "Binaural" : "Panning (light)");
  // Choosing a head is enabled only while the binaural renderer is in use.
  head_button_->setEnabled(binaural);
  renderer_button_->setToolTip(QString::fromStdString(playback_->describe()));
  place_overlays();
}

void SpatialPlayer::recentre_head_tracker() {
  // Without a tracker nothing happens and no message is shown.
  if (context_.head_tracker == nullptr) return;
  context_.head_tracker->recentre();
  notify("Head tracker recentred");
}

void SpatialPlayer::show_head_tracker_status() {
  HeadTrackerReceiver* tracker = context_.head_tracker;
  if (tracker == nullptr || !head_tracker_label_) return;
  const QString text = tracker->status_text();
  // Repeated signals with an unchanged status text return here without touching the labels or the
  // layout.
  if (text == head_tracker_label_->text()) return;
  head_tracker_label_->setText(text);
  head_tracker_label_->setToolTip(tracker->listening_text());
  // Recentre is enabled only once the tracker has a reading.
  recentre_button_->setEnabled(tracker->tracker().has_reading());
  place_overlays();
}

void SpatialPlayer::build_tracker_menu() {
  HeadTrackerReceiver* tracker = context_.head_tracker;
  // Called only when a tracker exists; the menu is owned by its button.
  auto* menu = new QMenu(tracker_button_);
  QAction* listen = menu->addAction("Listen for a head tracker");
  listen->setCheckable(true);
  connect(listen, &QAction::toggled, this, [tracker](bool on) { tracker->set_enabled(on); });
  QAction* port = menu->addAction("UDP port\u2026");
  connect(port, &QAction::triggered, this, [this, tracker] {
    bool ok = false;
    // Ports are limited to 1 through 65535 in steps of 1; a cancelled dialog leaves the port as it
    // was.
    const int chosen = QInputDialog::getInt(window(), "Head Tracker",
                                            "UDP port to listen on (OSC):", tracker->settings().port, 1, 65535, 1, &ok);
    if (ok) tracker->set_port(chosen);
  });
  QAction* address = menu->addAction("Address\u2026");
  connect(address, &QAction::triggered, this, [this, tracker] {
    bool ok = false;
    const QString chosen = QInputDialog::getText(
        window(), "Head Tracker", "Address to listen on (127.0.0.1 keeps it to this computer):", QLineEdit::Normal,
        QString::fromStdString(tracker->settings().address), &ok);
    if (ok) tracker->set_address(chosen);
  });
  menu->addSeparator();
  QAction* invert_yaw = menu->addAction("Invert yaw");
  QAction* invert_pitch = menu->addAction("Invert pitch");
  QAction* invert_roll = menu->addAction("Invert roll");
  for (QAction* invert : {invert_yaw, invert_pitch, invert_roll}) {
    invert->setCheckable(true);
    connect(invert, &QAction::triggered, this, [tracker, invert_yaw, invert_pitch, invert_roll] {
      // Each invert action sends all three flags together, so toggling one keeps the other two as
      // they are shown.
      tracker->set_inverts({invert_yaw->isChecked(), invert_pitch->isChecked(), invert_roll->isChecked()});
    });
  }
  // The menu shows the settings as they are when it opens.
  connect(menu, &QMenu::aboutToShow, this, [tracker, listen, port, address, invert_yaw, invert_pitch, invert_roll] {
    const HeadTrackerSettings& settings = tracker->settings();
    // Blocks toggled while the check is set from the settings, so showing the menu does not call
    // set_enabled back; the invert actions listen to triggered, which setChecked does not emit.
    const QSignalBlocker quiet(listen);
    listen->setChecked(settings.enabled);
    port->setText(QString("UDP port %1\u2026").arg(settings.port));
    address->setText(QString("Address %1\u2026").arg(QString::fromStdString(settings.address)));
    invert_yaw->setChecked(settings.inverts.yaw);
    invert_pitch->setChecked(settings.inverts.pitch);
    invert_roll->setChecked(settings.inverts.roll);
  });
  tracker_button_->setMenu(menu);
  tracker_button_->setToolTip("Head tracker settings");
}

void SpatialPlayer::toggle_renderer() {
  const bool binaural = playback_->renderer() == SpatialRenderer::Binaural;
  // A failed switch shows an error; either way show_renderer reads the renderer back from the
  // playback, so the button names the one in use.
  try {
    playback_->set_renderer(binaural ? SpatialRenderer::Panning : SpatialRenderer::Binaural);
  } catch (const std::exception& e) {
    show_error("Binaural rendering unavailable", QString::fromStdString(e.what()), {}, window());
  }
  show_renderer();
}

void SpatialPlayer::choose_head() {
  const QString file = ask_open_file_name("Choose a head", {{"SOFA files", "*.sofa"}, {"All files", "*"}}, window());
  // An empty file name means the dialog was cancelled.
  if (file.isEmpty()) return;
  try {
    playback_->choose_head(file.toStdString());
    notify("Head: " + QFileInfo(file).fileName());
  } catch (const std::exception& e) {
    show_error("Head not loaded", QString::fromStdString(e.what()), {}, window());
  }
  show_renderer();
}

void SpatialPlayer::show_help() {
  dialog_backend().message(MessageKind::Info, window(), "Spatial Player Help", kHelpText);
}

void SpatialPlayer::cleanup() {
  // Stops the gamepad, closes any open source drag and stops playback, leaving the button on Play.
  gamepad_->cleanup();
  end_source_drag();
  playback_->stop();
  show_play_button(false);
}

void SpatialPlayer::notify(const QString& message) {
  // Before the window is built there is no label, and the message is dropped.
  if (!notification_label_) return;
  notification_label_->setText(message);
  // The controls line is re-chosen with each message, so it follows the gamepad's connection
  // state.
  refresh_controls_line();
  place_overlays();
  // A newer message keeps its full time on screen.
  const unsigned generation = ++notification_generation_;
  later(kNotificationMs, [this, generation] {
    if (generation != notification_generation_ || !notification_label_) return;
    notification_label_->clear();
    place_overlays();
  });
}

void SpatialPlayer::refresh_controls_line() {
  if (controls_label_) controls_label_->setText(gamepad_connected() ? kGamepadControls : kKeyboardControls);
}

// ------------------------------------------------------------------ content

void SpatialPlayer::setup_content() {
  // The background fills the content frame and the canvas fills the background; the overlays are
  // children of the background outside its layout, so they float where place_overlays puts them.
  auto* outer = new QVBoxLayout(content_frame());
  outer->setContentsMargins(0, 0, 0, 0);
  background_ = new QFrame(content_frame());
  background_->setObjectName("SpatialPlayerBackground");
  set_style_declarations(background_, {{"background-color", kPanelBackground}, {"border", "0px"}});
  outer->addWidget(background_);
  auto* fill = new QVBoxLayout(background_);
  fill->setContentsMargins(0, 0, 0, 0);
  canvas_ = new PlayerCanvas(*this, background_);
  fill->addWidget(canvas_);
  build_overlays(background_);
  // eventFilter compares watched objects with this plain pointer of the background.
  filtered_background_ = background_.data();
  background_->installEventFilter(this);
  // The canvas takes the focus so keys drive the player at once.
  canvas_->setFocus(Qt::OtherFocusReason);
  place_overlays();
  request_render();
}

void SpatialPlayer::build_overlays(QFrame* background) {
  // Title block.
  auto* title_layout = new QVBoxLayout;
  title_layout->setSpacing(0);
  title_block_ = overlay_block(background, title_layout);
  // The labels start with the stored texts, which refresh_sources may have set before the window
  // existed.
  title_label_ = overlay_label(title_block_, title_text_, {"Arial", 28, true, kPrimary});
  subtitle_label_ = overlay_label(title_block_, subtitle_text_, {"Arial", 14, false, kText});
  title_label_->setAlignment(Qt::AlignCenter);
  subtitle_label_->setAlignment(Qt::AlignCenter);
  subtitle_label_->setWordWrap(true);  // in narrow panels, beside the compass
  title_layout->addWidget(title_label_);
  title_layout->addWidget(subtitle_label_);

  // Full screen, refresh and help.
  auto* top_layout = new QHBoxLayout;
  top_layout->setSpacing(10);
  top_buttons_ = overlay_block(background, top_layout);
  const OverlayStyle icon_style{"Arial", 16, false, kText, "#1a1a1a", "5px 10px"};
  // Each icon button joins the top row in the order it is made.
  const auto icon_button = [&](const QString& text, const QString& tooltip, auto command) {
    QPushButton* button = overlay_button(top_buttons_, text, icon_style, "#2a2a2a", kPrimary);
    button->setToolTip(tooltip);
    connect(button, &QPushButton::clicked, this, command);
    top_layout->addWidget(button);
    return button;
  };
  fullscreen_button_ = icon_button("\u26F6", "Full screen (Esc leaves it)", [this] { toggle_fullscreen(); });
  refresh_button_ = icon_button("\u21BB", "Reload the sources", [this] {
    try {
      // Reloads the playback first and then rebuilds the list from its layers; a throw from either
      // shows the error subtitle.
      playback_->reload();
      refresh_sources();
    } catch (const std::exception& e) {
      logger().error("Failed to refresh sources: {}", e.what());
      set_subtitle(kErrorSubtitle);
    }
    request_render();
  });
  help_button_ = icon_button("\u24D8", "Help", [this] { show_help(); });
  // The renderer (its tooltip says what is heard) and the head.
  const OverlayStyle renderer_style{"Arial", 10, true, kPrimary, "#1a1a1a", "7px 10px"};
  renderer_button_ = overlay_button(top_buttons_, {}, renderer_style, "#2a2a2a", kPrimary);
  connect(renderer_button_, &QPushButton::clicked, this, [this] { toggle_renderer(); });
  // Inserted at the front, so the top row reads renderer, head, full screen, refresh, help.
  top_layout->insertWidget(0, renderer_button_);
  head_button_ = overlay_button(top_buttons_, "Head\u2026", renderer_style, "#2a2a2a", kPrimary);
  head_button_->setToolTip("Render with the measured head of a SOFA file");
  connect(head_button_, &QPushButton::clicked, this, [this] { choose_head(); });
  top_layout->insertWidget(1, head_button_);

  // Atmosphere selector.
  auto* atmosphere_layout = new QVBoxLayout;
  atmosphere_layout->setSpacing(2);
  atmosphere_block_ = overlay_block(background, atmosphere_layout);
  atmosphere_layout->addWidget(overlay_label(atmosphere_block_, "Atmosphere", {"Arial", 10, false, kTextSecondary}));
  const OverlayStyle atmosphere_style{"Arial", 14, true, kPrimary, "#1a1a1a", "10px 20px"};
  atmosphere_button_ =
      overlay_button(atmosphere_block_, current_atmosphere().name, atmosphere_style, "#1a1a1a", kPrimary);
  connect(atmosphere_button_, &QPushButton::clicked, this, [this] { cycle_atmosphere(); });
  atmosphere_layout->addWidget(atmosphere_button_);
  // Must run after head_button_ exists, since show_renderer enables or disables it.
  show_renderer();

  // The head tracker: its status, Recentre, and its settings in a menu.
  if (HeadTrackerReceiver* tracker = context_.head_tracker) {
    head_tracker_label_ = overlay_label(atmosphere_block_, {}, {"Arial", 9, false, kTextSecondary});
    atmosphere_layout->addWidget(head_tracker_label_);
    auto* tracker_row = new QHBoxLayout;
    tracker_row->setSpacing(6);
    const OverlayStyle tracker_style{"Arial", 9, false, kPrimary, "#1a1a1a", "4px 8px"};
    recentre_button_ = overlay_button(atmosphere_block_, "Recentre", tracker_style, "#2a2a2a", kPrimary);
    recentre_button_->setToolTip("Take the head tracker's orientation as straight ahead (C)");
    connect(recentre_button_, &QPushButton::clicked, this, [this] { recentre_head_tracker(); });
    tracker_row->addWidget(recentre_button_);
    tracker_button_ = overlay_button(atmosphere_block_, "Tracker\u2026", tracker_style, "#2a2a2a", kPrimary);
    build_tracker_menu();
    tracker_row->addWidget(tracker_button_);
    atmosphere_layout->addLayout(tracker_row);
    connect(tracker, &HeadTrackerReceiver::status_changed, this, [this] { show_head_tracker_status(); });
    // Shows the status once now; later changes arrive through the status_changed signal.
    show_head_tracker_status();
  }

  // Transport.
  auto* transport_layout = new QHBoxLayout;
  transport_layout->setSpacing(20);
  transport_block_ = overlay_block(background, transport_layout);
  const OverlayStyle transport_style{"Arial", 12, false, kPrimary, "#1a1a1a", "10px 15px"};
  const auto transport_button = [&](const QString& text, const QString& icon, auto command) {
    // Transport buttons invert their colours on hover and press: primary background with
    // panel-coloured text.
    QPushButton* button = overlay_button(transport_block_, text, transport_style, kPrimary, kPanelBackground);
    if (!icon.isEmpty()) {
      button->setIcon(get_qicon(icon, 20, kPrimary));
      button->setIconSize(QSize(20, 20));
    }
    connect(button, &QPushButton::clicked, this, command);
    transport_layout->addWidget(button);
    return button;
  };
  play_button_ = transport_button(" Play", "play", [this] { toggle_playback(); });
  stop_button_ = transport_button(" Stop", "stop", [this] { stop_playback(); });
  reset_button_ = transport_button(" Reset", "", [this] { reset_position(); });
  // The play button matches the playback state at build time and later follows the transport
  // events.
  show_play_button(is_playing());
  show_play_availability();

  // render_frame replaces this text with its own format on the first frame whose text differs.
  position_label_ =
      overlay_label(background, "X: 0.0m | Y: +0.0m (height) | Z: 0.0m", {"Arial", 10, false, kTextSecondary});
  // The controls line wraps; place_overlays gives it its width and height.
  controls_label_ = overlay_label(background, {}, {"Arial", 8, false, "#606060"});
  controls_label_->setWordWrap(true);
  controls_label_->setAlignment(Qt::AlignCenter);
  notification_label_ = overlay_label(background, {}, {"Arial", 9, false, kPrimary});
  refresh_controls_line();
}

std::vector<QWidget*> SpatialPlayer::overlays() const {
  // The seven overlay widgets that place_overlays sizes and raises; all are null before the window
  // is built.
  return {title_block_,    top_buttons_,    atmosphere_block_,  transport_block_,
          position_label_, controls_label_, notification_label_};
}

// The overlays sit at fixed anchors over the canvas. Where the panel is too
// narrow for the bottom row, the controls line wraps and the position label
// moves above the transport, so no overlay covers another.
void SpatialPlayer::place_overlays() {
  // Returns until the window and its overlays exist.
  if (!background_ || !controls_label_) return;
  const int width = background_->width();
  const int height = background_->height();
  for (QWidget* overlay : overlays()) {
    overlay->ensurePolished();
    // The controls label and the title block get computed sizes below; every other overlay takes
    // its natural size.
    if (overlay != controls_label_ && overlay != title_block_) overlay->adjustSize();
  }
  const QString controls = controls_label_->text();
  // Natural width plus 4 px, capped at the panel width less 40 and at least 1; a 900 px line in a
  // 600 px panel becomes 560 px wide and wraps to the height heightForWidth gives.
  const int natural = controls_label_->fontMetrics().horizontalAdvance(controls) + 4;
  const int controls_width = std::max(1, std::min(natural, width - 40));
  controls_label_->resize(controls_width, controls_label_->heightForWidth(controls_width));

  const auto put = [](QWidget* overlay, int x, int y) {
    overlay->move(x, y);
    overlay->raise();
  };
  // The controls line is centred 10 px above the bottom edge.
  put(controls_label_, (width - controls_label_->width()) / 2, height - 10 - controls_label_->height());
  // The transport sits 4 px above the controls line but never lower than 30 px above the bottom.
  const int transport_bottom = std::min(height - 30, controls_label_->y() - 4);
  put(transport_block_, (width - transport_block_->width()) / 2, transport_bottom - transport_block_->height());
  int position_bottom = transport_bottom;
  // The position label starts 20 px from the left; if its right edge plus a 10 px gap reaches the
  // transport's left edge it moves 6 px above the transport. A 250 px label needs 280 px, so a
  // transport at x 250 pushes it up.
  if (20 + position_label_->width() + 10 > transport_block_->x()) position_bottom = transport_block_->y() - 6;
  put(position_label_, 20, position_bottom - position_label_->height());
  // The top buttons sit 20 px in from the top-right corner.
  put(top_buttons_, width - 20 - top_buttons_->width(), 20);
  const QRect title = title_geometry(width);
  title_block_->resize(title.size());
  put(title_block_, title.x(), title.y());
  // The atmosphere block sits at (20, 200) unless the title block overlaps it, in which case it
  // moves 5 px below the title.
  QRect atmosphere(20, 200, atmosphere_block_->width(), atmosphere_block_->height());
  if (atmosphere.intersects(title)) atmosphere.moveTop(title.bottom() + 5);
  put(atmosphere_block_, atmosphere.x(), atmosphere.y());
  // The notification hugs the right edge, at least 50 px down and below the top buttons, and moves
  // under the title only when it has text and meets it.
  int notification_top = std::max(50, top_buttons_->geometry().bottom() + 5);
  QRect notification(width - 10 - notification_label_->width(), notification_top, notification_label_->width(),
                     notification_label_->height());
  if (!notification_label_->text().isEmpty() && notification.intersects(title_block_->geometry())) {
    notification.moveTop(title_block_->geometry().bottom() + 5);
  }
  put(notification_label_, notification.x(), notification.y());
  // Hidden while empty, so a cleared notification takes no room.
  notification_label_->setVisible(!notification_label_->text().isEmpty());
}

// Centred 60 px from the top (below the top-right buttons where it would
// meet them). Where that covers the compass's corner, it goes beside the
// compass with the subtitle wrapped to the room there, and below the compass
// only when even the title line does not fit beside it.
QRect SpatialPlayer::title_geometry(int width) const {
  // The compass's corner: 150 by 160 px at the top left, so right() is 149 and bottom() is 159.
  static const QRect kCompassCorner(0, 0, 150, 160);
  // Each label's natural one-line width plus 6 px.
  const auto natural = [](const QLabel* label) { return label->fontMetrics().horizontalAdvance(label->text()) + 6; };
  const int title_width = natural(title_label_);
  const int full_width = std::max(title_width, natural(subtitle_label_));
  const QRect buttons = top_buttons_->geometry();
  const auto block = [&](int x, int top, int block_width) {
    // Height is the title's hint plus the subtitle wrapped to the block width, so a narrower block
    // grows taller.
    const int block_height = title_label_->sizeHint().height() + subtitle_label_->heightForWidth(block_width);
    QRect rect(x, top, block_width, block_height);
    // A block meeting the top-right buttons moves 5 px below them.
    if (rect.intersects(buttons)) rect.moveTop(buttons.bottom() + 5);
    return rect;
  };
  const QRect centred = block((width - full_width) / 2, 60, full_width);
  if (!centred.intersects(kCompassCorner)) return centred;
  // Beside the compass the block starts at x 154 and may reach 10 px short of the right edge; a
  // 500 px panel leaves 336 px, so a 300 px title fits there.
  const int left = kCompassCorner.right() + 5;
  const int room = width - 10 - left;
  if (title_width <= room) {
    const int block_width = std::min(full_width, room);
    // The block is centred in that room, at most as wide as the wider of the two lines.
    return block(left + (room - block_width) / 2, 60, block_width);
  }
  // Below the compass, at y 164, the block spans up to the panel width less 20 and is not checked
  // against the buttons.
  const int block_width = std::max(1, std::min(full_width, width - 20));
  return QRect((width - block_width) / 2, kCompassCorner.bottom() + 5, block_width,
               title_label_->sizeHint().height() + subtitle_label_->heightForWidth(block_width));
}

bool SpatialPlayer::eventFilter(QObject* watched, QEvent* event) {
  // A resize of the background places the overlays again.
  if (watched == filtered_background_ && event->type() == QEvent::Resize) place_overlays();
  if (is_panel_window(watched)) {
    // Activating the panel window hands the keyboard back to the canvas.
    if (event->type() == QEvent::WindowActivate && canvas_) canvas_->setFocus(Qt::ActiveWindowFocusReason);
    // A key released in another window never reaches this one.
    if (event->type() == QEvent::WindowDeactivate) release_held_input();
  }
  // Every event still goes on to the base panel's filter, and none is consumed here.
  return DockablePanel::eventFilter(watched, event);
}

// ------------------------------------------------------------------ frames

void SpatialPlayer::request_render() {
  // While one frame is pending further requests do nothing; without a canvas nothing is drawn.
  if (!canvas_ || render_pending_) return;
  render_pending_ = true;
  later(0, [this] { render_frame(); });
}

void SpatialPlayer::render_frame() {
  // Cleared first, so a request made during this frame schedules the next one.
  render_pending_ = false;
  ++frames_rendered_;
  // Engine events and performance are reported for every frame, including ones that cannot be
  // drawn yet.
  spatial_engine().report_callback_events();
  report_performance();
  if (!canvas_) return;
  if (canvas_->width() <= 1 || canvas_->height() <= 1) {
    // Not laid out yet: try again shortly.
    canvas_->show_items({});
    // retry_armed_ keeps at most one retry timer waiting at a time.
    if (!retry_armed_) {
      retry_armed_ = true;
      later(kLayoutRetryMs, [this] {
        retry_armed_ = false;
        request_render();
      });
    }
    return;
  }

  FrameInput input;
  input.width = canvas_->width();
  input.height = canvas_->height();
  input.scale = scale_;
  input.listener = listener_pos_;
  input.azimuth = listener_rot_.azimuth;
  input.time = time_;
  // The drawn list is copied into the frame input.
  input.sources = drawn_;
  Frame frame = build_frame(input);
  // Skipped indices point into scene_ as well, since drawn_ runs parallel to it; each source is
  // logged once until its place is finite again.
  for (std::size_t index : frame.skipped_sources) {
    PlayerSource& source = scene_[index];
    if (source.reported_non_finite) continue;
    source.reported_non_finite = true;
    logger().error("Source '{}' not drawn: its position {} is not finite", source.name, source.position.repr());
  }
  canvas_->show_items(std::move(frame.items));

  // A walk step happens only on frames started by the loop timer, not on every request, so the
  // walking speed depends on the loop interval; the step shows on the next frame.
  if (std::exchange(loop_tick_due_, false)) apply_walk_step();
  if (position_label_) {
    const QString text = QString::fromStdString(fmt::format("X: {:.1f}m | Y: {:+.1f}m (elevation) | Z: {:.1f}m",
                                                            listener_pos_[0], listener_pos_[1], listener_pos_[2]));
    // The label is rewritten, and the overlays placed again, only when its text changes.
    if (text != position_label_->text()) {
      position_label_->setText(text);
      place_overlays();
    }
  }

  // The loop continues while any key is held, a look or source drag is on, or playback runs;
  // otherwise the frame counts as avoided and the loop stops.
  if (!keys_pressed_.empty() || mouse_dragging_ || dragged_source_ || is_playing())
    arm_loop();
  else
    ++frames_avoided_;
}

void SpatialPlayer::report_performance() {
  const double now = scheduler_->now_seconds();
  // The first call always reports; after that, at most one report per kReportIntervalSeconds.
  if (last_report_time_ && now - *last_report_time_ <= kReportIntervalSeconds) return;
  const long long rendered = frames_rendered_ - reported_rendered_;
  const long long avoided = frames_avoided_ - reported_avoided_;
  if (rendered > 0) {
    // Avoided frames as a share of all frames since the last report: 40 rendered and 10 avoided
    // give 20.0%.
    const double efficiency = static_cast<double>(avoided) / static_cast<double>(rendered + avoided) * 100.0;
    logger().debug("Immersive Player Performance: {} frames rendered, {} avoided ({:.1f}% efficiency)", rendered,
                   avoided, efficiency);
  }
  // The baselines move on even when nothing was logged.
  reported_rendered_ = frames_rendered_;
  reported_avoided_ = frames_avoided_;
  last_report_time_ = now;
}

// One loop timer at most: a frame arms it only when it is not armed, so
// extra requests (key repeats, the mouse) never start a second loop.
void SpatialPlayer::arm_loop() {
  if (loop_armed_) return;
  loop_armed_ = true;
  later(kLoopIntervalMs, [this] {
    loop_armed_ = false;
    loop_tick_due_ = true;
    request_render();
  });
}

// One walking step per loop frame, along the map's axes; opposite keys cancel.
void SpatialPlayer::apply_walk_step() {
  const auto held = [this](const char* key) { return keys_pressed_.contains(key) ? 1 : 0; };
  // Each axis is -1, 0 or +1: Q raises, E lowers, and W with D held moves kWalkStep along both +z
  // and +x.
  const int east = held("d") - held("a");
  const int up = held("q") - held("e");
  const int north = held("w") - held("s");
  if (east == 0 && up == 0 && north == 0) return;
  listener_pos_[0] += kWalkStep * east;
  listener_pos_[1] += kWalkStep * up;
  listener_pos_[2] += kWalkStep * north;
  // Only the engine is told; render_frame, which called this, draws the result.
  push_position();
}

void SpatialPlayer::push_position() {
  spatial_engine().update_listener_position(listener_pos_[0], listener_pos_[1], listener_pos_[2]);
}

void SpatialPlayer::push_rotation() {
  spatial_engine().update_listener_rotation(listener_rot_.azimuth, listener_rot_.elevation);
}

// Clears held keys and the look drag and closes any source drag, so nothing stays held after focus
// or activation is lost.
void SpatialPlayer::release_held_input() {
  keys_pressed_.clear();
  mouse_dragging_ = false;
  end_source_drag();
  request_render();
}

// ------------------------------------------------------------------- input

bool SpatialPlayer::handles_key(int key) const {
  // The keys the player claims; C only with a tracker and Escape only in full screen, so otherwise
  // those keys go elsewhere.
  switch (key) {
    case Qt::Key_Space:
    case Qt::Key_R:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_W:
    case Qt::Key_A:
    case Qt::Key_S:
    case Qt::Key_D:
    case Qt::Key_Q:
    case Qt::Key_E:
      return true;
    case Qt::Key_C:
      return context_.head_tracker != nullptr;
    case Qt::Key_Escape:
      return window() != nullptr && window()->isFullScreen();
    default:
      return false;
  }
}

void SpatialPlayer::on_key_press(QKeyEvent& event) {
  const std::string name = key_name(event);
  event.accept();
  // Every pressed name is held until its release, one-shot keys such as r and space included.
  keys_pressed_.insert(name);
  if (name == "r") {
    reset_position();
  } else if (name == "c") {
    recentre_head_tracker();
  } else if (name == "space") {
    toggle_playback();
  } else if (name == "left" || name == "right" || name == "up" || name == "down") {
    // Key repeats arrive as presses: each turns another 5 degrees.
    if (name == "left") listener_rot_.azimuth -= 5.0;
    if (name == "right") listener_rot_.azimuth += 5.0;
    // Elevation is clamped to plus or minus 90 degrees; azimuth from the keys is not wrapped here.
    if (name == "up") listener_rot_.elevation = std::min(90.0, listener_rot_.elevation + 5.0);
    if (name == "down") listener_rot_.elevation = std::max(-90.0, listener_rot_.elevation - 5.0);
    push_rotation();
  } else if (name == "escape" && window() != nullptr && window()->isFullScreen()) {
    toggle_fullscreen();
  }
  request_render();
}

void SpatialPlayer::on_key_release(QKeyEvent& event) {
  // The window system pairs a release with every repeated press: the key is
  // still held.
  if (event.isAutoRepeat()) return;
  event.accept();
  keys_pressed_.erase(key_name(event));
  // When the last key goes, one more frame runs and finds nothing held, so the display settles.
  if (keys_pressed_.empty()) request_render();
}

std::optional<std::size_t> SpatialPlayer::source_at(QPointF point) const {
  if (!canvas_) return std::nullopt;
  // Plan-view mapping from the canvas centre: x to the right, z upwards on screen, scale_ pixels
  // per metre. With scale 50 on an 800 by 600 canvas, a source at x 2, z 1 is drawn at (500, 250).
  const double cx = canvas_->width() / 2;
  const double cy = canvas_->height() / 2;
  // Later sources are drawn over earlier ones.
  for (std::size_t index = drawn_.size(); index-- > 0;) {
    const FrameSource& source = drawn_[index];
    if (!finite(source.position)) continue;
    const double x = cx + source.position[0] * scale_;
    const double y = cy - source.position[2] * scale_;
    // The hit radius is the source's drawn radius at time_ for its name length, so the hit area
    // matches the circle on screen.
    const double radius = source_radius(time_, source.name_length);
    // Returns the topmost source whose circle contains the point, or nullopt when none does.
    if (std::hypot(point.x() - x, point.y() - y) <= radius) return index;
  }
  return std::nullopt;
}

void SpatialPlayer::end_source_drag() {
  // Closes the scene gesture only when a drag is open, so extra calls change nothing.
  if (!dragged_source_) return;
  dragged_source_.reset();
  context_.scene->end_gesture();
}

void SpatialPlayer::on_mouse_press(QMouseEvent& event) {
  if (event.button() != Qt::LeftButton) return;
  last_mouse_x_ = event.position().x();
  last_mouse_y_ = event.position().y();
  if (canvas_) canvas_->setFocus(Qt::MouseFocusReason);
  // Any open drag ends first, so scene gestures never nest.
  end_source_drag();
  // A press on a source starts a source drag; a press on empty canvas starts looking around.
  if (const std::optional<std::size_t> index = source_at(event.position())) {
    // The whole drag is one undo step.
    dragged_source_ = scene_[*index].id;
    drag_origin_ = event.position();
    drag_start_position_ = drawn_[*index].position;
    context_.scene->begin_gesture();
  } else {
    mouse_dragging_ = true;
  }
  request_render();
}

void SpatialPlayer::on_mouse_move(QMouseEvent& event) {
  if (dragged_source_) {
    // Measured from the press, so the source stays under the pointer.
    const double dx = (event.position().x() - drag_origin_.x()) / scale_;
    // Screen y grows downwards, so the vertical offset is negated: 100 px right and 50 px up at
    // scale 50 give dx 2 and dy 1 metres.
    const double dy = -(event.position().y() - drag_origin_.y()) / scale_;
    ScenePosition position = drag_start_position_;
    // With Shift only the height follows the vertical offset; otherwise x and z follow the
    // pointer.
    if (event.modifiers() & Qt::ShiftModifier) {
      position[1] += dy;
    } else {
      position[0] += dx;
      position[2] += dy;
    }
    const SceneSource* current = context_.scene->find(*dragged_source_);
    // Only a real change is sent, so holding still makes no moves; the scene's position event then
    // updates scene_ through the handler.
    if (current != nullptr && current->position != position) context_.scene->move_source(*dragged_source_, position);
    return;
  }
  if (!mouse_dragging_) return;
  const double dx = event.position().x() - last_mouse_x_;
  const double dy = event.position().y() - last_mouse_y_;
  const double factor = current_atmosphere().rotation_factor;
  // Each pixel turns the view 0.5 degrees horizontally and 0.3 vertically, times the atmosphere's
  // factor; with factor 2.0 a 10 px move right lowers the azimuth by 10 degrees, wrapped into [0,
  // 360).
  listener_rot_.azimuth = wrap_degrees(listener_rot_.azimuth - dx * factor * 0.5);
  listener_rot_.elevation = std::clamp(listener_rot_.elevation - dy * factor * 0.3, -90.0, 90.0);
  push_rotation();
  last_mouse_x_ = event.position().x();
  last_mouse_y_ = event.position().y();
  request_render();
}

void SpatialPlayer::on_mouse_release(QMouseEvent& event) {
  if (event.button() != Qt::LeftButton) return;
  // Releasing the left button ends both kinds of drag.
  mouse_dragging_ = false;
  end_source_drag();
  request_render();
}

void SpatialPlayer::on_wheel(QWheelEvent& event) {
  if (!(event.modifiers() & Qt::ControlModifier)) {
    // Without Ctrl the event is ignored so it propagates to other widgets.
    event.ignore();
    return;
  }
  event.accept();
  // Only the sign of the vertical turn counts; a sideways turn is no step.
  const int delta = event.angleDelta().y();
  if (delta == 0) return;
  // Each notch scales by 1.1, clamped to [kMinScale, kMaxScale]; 50 becomes 55 zooming in and
  // about 45.5 zooming out.
  scale_ = delta > 0 ? std::min(scale_ * 1.1, kMaxScale) : std::max(scale_ / 1.1, kMinScale);
  request_render();
}

void SpatialPlayer::on_canvas_resized() { request_render(); }

// Losing focus releases every held key and drag so movement does not continue.
void SpatialPlayer::on_focus_lost() { release_held_input(); }

}  // namespace qiro::gui
