/*
 * Builds the main window and ties together the scene, the audio objects, the lazily created
 * panels, the menus, the shortcuts and the status bar. The constructor creates the audio bridge,
 * engine, scene model, playback, head tracker, project manager, transport link and export runner,
 * each before the objects that take it by reference, and then the menus, shortcuts and
 * state-manager subscriptions. Panels come from the panel table and are made the first time one is
 * shown. State-manager callbacks hold a QPointer and post edit-menu refreshes to the window's
 * thread. start() enables the close procedure and offers autosave recovery, and both File > Exit
 * and the close button go through on_close.
 */
#include "gui/modular_main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QImageReader>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QShortcut>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/project_manager.h"
#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/drag_drop.h"
#include "gui/error_dialogs.h"
#include "gui/export_runner.h"
#include "gui/head_tracker_receiver.h"
#include "gui/help_and_about.h"
#include "gui/panel_table.h"
#include "gui/panels/audio_processing_panel.h"
#include "gui/panels/audio_sources_panel.h"
#include "gui/panels/source_properties_panel.h"
#include "gui/panels/spatial_player.h"
#include "gui/panels/transport_panel.h"
#include "gui/project_commands.h"
#include "gui/theme.h"
#include "gui/welcome_screen.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "integration/scene_playback.h"

namespace qiro::gui {

namespace {

// One named logger for the window, looked up on each use.
Logger& logger() { return get_logger("gui.modular_main_window"); }

std::string utf8(const QString& text) { return text.toStdString(); }

// The panel table's default geometry, which Reset Panel Positions restores.
void use_default_geometry(DockablePanel& panel, const PanelSpec& spec) {
  // These fields are what reset_panel_positions restores later.
  panel.default_x = spec.default_geometry.x;
  panel.default_y = spec.default_geometry.y;
  panel.default_width = spec.default_geometry.width;
  panel.default_height = spec.default_geometry.height;
}

// Stands in for a panel whose own component is not part of the program yet:
// it has the panel's title and geometry, so layouts and the View menu work.
class PlaceholderPanel : public DockablePanel {
 public:
  // The title comes from the spec; the geometry is set afterwards by make_panel.
  PlaceholderPanel(const PanelSpec& spec, QWidget* parent) : DockablePanel(spec.id, spec.title, parent) {}

 protected:
  void setup_content() override {
    auto* layout = new QVBoxLayout(content_frame());
    // content_frame() is the panel's body; the label fills it with the panel's title above the
    // notice.
    auto* label = new QLabel(title() + "\n\nThis panel is not available in this build yet.", content_frame());
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(Theme::FONT_NORMAL.font());
    Theme::apply_to_widget(label, Theme::BACKGROUND_SECONDARY, Theme::TEXT_SECONDARY);
    layout->addWidget(label);
  }
};

// Every change of the scene may change what Undo and Redo offer.
constexpr std::array<StateEvent, 9> kSceneEvents{
    StateEvent::SOURCE_POSITION_CHANGED, StateEvent::SOURCE_ADDED,      StateEvent::SOURCE_REMOVED,
    StateEvent::SOURCE_RENAMED,          StateEvent::SOURCE_MUTED,      StateEvent::SOURCE_UNMUTED,
    StateEvent::SOURCE_MODIFIED,         StateEvent::AUDIO_DATA_EDITED, StateEvent::PROJECT_LOADED,
};

// These three events drive the transport display and the position timer through follow_playback.
constexpr std::array<StateEvent, 3> kPlaybackEvents{StateEvent::PLAYBACK_STARTED, StateEvent::PLAYBACK_PAUSED,
                                                    StateEvent::PLAYBACK_STOPPED};

// The events after which the scene may have another length or source count.
bool changes_scene_length(StateEvent event) {
  // Moves, renames, mutes and other edits leave the length and the source count as they are, so
  // for those events only the edit menu is refreshed.
  return event == StateEvent::SOURCE_ADDED || event == StateEvent::SOURCE_REMOVED ||
         event == StateEvent::AUDIO_DATA_EDITED || event == StateEvent::PROJECT_LOADED;
}

}  // namespace

std::filesystem::path ModularMainWindow::default_icon_path() {
  // Looks first for assets/qiro-icon.png beside the executable and then under
  // ../share/qiro-studio/assets. If neither exists the path beside the executable is returned, and
  // set_application_icon logs it as missing.
  const std::filesystem::path program_folder = QCoreApplication::applicationDirPath().toStdString();
  const std::filesystem::path beside = program_folder / "assets" / "qiro-icon.png";
  const std::filesystem::path installed =
      program_folder.parent_path() / "share" / "qiro-studio" / "assets" / "qiro-icon.png";
  std::error_code error;
  // The error_code overload reports false on failure instead of throwing; one error object is
  // reused since only the boolean results matter.
  return !std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error) ? installed : beside;
}

ModularMainWindow::ModularMainWindow(std::filesystem::path icon_file, QWidget* parent) : QMainWindow(parent) {
  // An empty scheduler installs the default timer-based one; this has to come before anything that
  // can call update_status.
  set_scheduler({});
  // Qt's own drag and drop serves every window: the root needs nothing extra.
  if (is_available())
    logger().info("Using drag-and-drop capable root window");
  else
    logger().info("Using standard root window - drag-and-drop limited");
  // Dialogs raised from code with no widget at hand get this window as their parent; the
  // destructor clears the root only if it still points here.
  set_dialog_root(this);

  setWindowTitle("QIRO Studio v2.0");
  resize(1024, 768);
  set_application_icon(icon_file);

  // qobject_cast yields null when the running application is not a QApplication, and themed styles
  // are then skipped.
  if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
    Theme::configure_themed_styles(*application);
  setAttribute(Qt::WA_StyledBackground);
  Theme::apply_to_widget(this, Theme::BACKGROUND_PRIMARY, Theme::TEXT_PRIMARY);

  // Each object made here is passed by reference to those made after it: the scene takes the
  // bridge and engine, playback takes the scene, and the head tracker takes playback's engine.
  audio_bridge_ = std::make_unique<SamplerBridge>();
  audio_engine_ = std::make_unique<TransparentAudioEngine>();
  scene_ = std::make_unique<SceneModel>(*audio_bridge_, *audio_engine_);
  {
    // The hooks capture a QPointer rather than this, so a hook called after the window is gone
    // does nothing.
    QPointer<ModularMainWindow> self(this);
    scene_->set_notice_hook([self](const std::string& notice) {
      if (!self.isNull()) self->update_status(QString::fromStdString(notice));
    });
    // A drag that ends where it began takes its step back without an event.
    scene_->set_history_hook([self] {
      if (self.isNull()) return;
      // Queued, so the menu is read once the scene has finished changing its history, and on the
      // window's own thread.
      QMetaObject::invokeMethod(
          self.data(),
          [self] {
            if (!self.isNull()) self->update_edit_menu();
          },
          Qt::QueuedConnection);
    });
  }
  playback_ = std::make_unique<ScenePlayback>(*scene_);
  head_tracker_ = std::make_unique<HeadTrackerReceiver>(playback_->engine());
  project_manager_ = std::make_unique<ProjectManager>();
  // Bridge errors open an error box parented to this window; the bridge is owned by the window and
  // goes with it, so the raw this capture cannot outlive it.
  audio_bridge_->set_error_box([this](const std::string& title, const std::string& text) {
    dialog_backend().message(MessageKind::Error, this, QString::fromStdString(title), QString::fromStdString(text));
  });
  // The link asks for the transport panel on every use through this callback, since that panel may
  // not exist yet.
  transport_link_ = std::make_unique<TransportLink>(*playback_, *audio_engine_, [this] { return transport(); });
  time_timer_ = new QTimer(this);
  time_timer_->setInterval(kTimeIntervalMs);
  // While playing, every kTimeIntervalMs this flushes the engine's callback events and shows the
  // time clamped to the duration: a time of 61.2 with a 60-second duration shows as 60.
  connect(time_timer_, &QTimer::timeout, this, [this] {
    playback_->engine().report_callback_events();
    on_playback_position_update(std::min(playback_->time(), playback_->duration()));
  });
  subscribe_to_playback_events();
  QPointer<ModularMainWindow> self(this);
  // The QPointer check keeps a late position report from reaching a destroyed window.
  audio_engine_->set_position_callback([self](double position) {
    if (!self.isNull()) self->on_playback_position_update(position);
  });

  export_runner_ = std::make_unique<ExportRunner>();
  // The job number that arrives with finished is not used here; only the result is reported.
  connect(export_runner_.get(), &ExportRunner::finished, this,
          [this](int, const SceneExportResult& result) { report_export(result); });
  project_commands_ =
      std::make_unique<ProjectCommands>(*this, *project_manager_, *scene_, *audio_bridge_, *export_runner_);

  panel_manager_ = new PanelManager(this, this);
  logger().info("Panel system initialized - panels will load on demand");

  // Menus are built before update_edit_menu, which does nothing while the undo and redo actions
  // are still null.
  setCentralWidget(make_welcome_screen(this));
  build_menus();
  update_edit_menu();
  bind_shortcuts();
  subscribe_to_scene_events();
  build_status_bar();

  // No panel exists yet at this point, so the preset changes no panel: presets never create
  // panels.
  setup_default_layout();
}

ModularMainWindow::~ModularMainWindow() {
  // A running export finishes before anything it was read from goes.
  export_runner_.reset();
  // Playback events were subscribed in the constructor and are always removed; scene events are
  // removed only once subscribed_ is set. Each is removed by the same owner and name used to
  // subscribe.
  if (subscribed_) {
    for (StateEvent event : kSceneEvents) state_manager().unsubscribe(event, StateCallback(this, "follow_scene", {}));
  }
  for (StateEvent event : kPlaybackEvents)
    state_manager().unsubscribe(event, StateCallback(this, "follow_playback", {}));
  if (dialog_root() == this) set_dialog_root(nullptr);
  // Panels go before the objects they use.
  for (const PanelSpec& spec : panel_table()) delete panel_slot(spec.id);
  // Project commands are released explicitly here, after the panels have been deleted.
  project_commands_.reset();
}

void ModularMainWindow::set_application_icon(const std::filesystem::path& icon_file) {
  const QString path = QString::fromStdString(icon_file.string());
  std::error_code error;
  // A missing file only logs a warning, and the window keeps the platform's default icon.
  if (!std::filesystem::exists(icon_file, error)) {
    logger().warning("Icon file not found at {}", icon_file.string());
    return;
  }
  QImageReader reader(path);
  const QImage image = reader.read();
  if (image.isNull()) {
    logger().warning("Could not set application icon: {}", utf8(reader.errorString()));
    return;
  }
  const QIcon icon(QPixmap::fromImage(image));
  setWindowIcon(icon);
  // Set both on this window and on the application, so dialogs and later windows get it too;
  // DockablePanel also keeps the path.
  QApplication::setWindowIcon(icon);
  DockablePanel::set_icon_path(icon_file);
  logger().info("Application icon set from {}", icon_file.string());
}

// ---------------------------------------------------------------- building

void ModularMainWindow::build_menus() {
  QMenuBar* bar = menuBar();
  // A non-native bar stays inside the window, so the style sheet below applies to it on every
  // platform.
  bar->setNativeMenuBar(false);
  set_style_declarations(
      bar, {{"background-color", Theme::BACKGROUND_TERTIARY}, {"color", Theme::TEXT_PRIMARY}, {"border", "0px"}});
  // Appended to the declarations set just before, so both apply; %1 to %5 are theme colours shared
  // across the rules.
  bar->setStyleSheet(bar->styleSheet() +
                     QString("QMenuBar::item { background: transparent; color: %1; padding: 4px 10px; }\n"
                             "QMenuBar::item:selected { background-color: %2; color: #FFFFFF; }\n"
                             "QMenu { background-color: %3; color: %1; border: 1px solid %4; }\n"
                             "QMenu::item { padding: 4px 24px 4px 20px; }\n"
                             "QMenu::item:selected { background-color: %2; color: #FFFFFF; }\n"
                             "QMenu::item:disabled { color: %5; }\n"
                             "QMenu::separator { height: 1px; background: %4; margin: 4px 6px; }\n")
                         .arg(Theme::TEXT_PRIMARY, Theme::ACCENT_PRIMARY, Theme::BACKGROUND_SECONDARY, Theme::BORDER,
                              Theme::TEXT_DISABLED));

  // Adds an action with a window-wide shortcut context, or no shortcut when `keys` is empty, and
  // returns it so callers can keep it.
  auto add = [this](QMenu* menu, const QString& text, auto&& command, const QString& keys = {}) {
    QAction* action = menu->addAction(text);
    if (!keys.isEmpty()) action->setShortcut(QKeySequence(keys));
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, command);
    return action;
  };

  // Alt and the underlined letter open each menu; the titles read as before.
  QMenu* file = bar->addMenu("&File");
  add(
      file, "New Project", [this] { new_project(); }, "Ctrl+N");
  add(
      file, "Open Project...", [this] { open_project(); }, "Ctrl+O");
  add(
      file, "Save Project", [this] { save_project(); }, "Ctrl+S");
  add(
      file, "Save Project As...", [this] { save_project_as(); }, "Ctrl+Shift+S");
  file->addSeparator();
  recent_menu_ = file->addMenu("Recent Projects");
  // Project commands already exist at this point, since the constructor made them before calling
  // build_menus, so the recent list can be filled now.
  project_commands_->update_recent_projects_menu();
  file->addSeparator();
  add(
      file, "Export to QIRO...", [this] { export_qiro(); }, "Ctrl+E");
  file->addSeparator();
  add(file, "Exit", [this] { exit_application(); });

  edit_menu_ = bar->addMenu("&Edit");
  undo_action_ = add(
      edit_menu_, "Undo", [this] { undo(); }, "Ctrl+Z");
  redo_action_ = add(
      edit_menu_, "Redo", [this] { redo(); }, "Ctrl+Shift+Z");
  // Undo and Redo answer in every window of the program: a rename in the
  // sources panel is undone from there. (An entry's own Ctrl+Z still undoes
  // its typing: text fields take the key first.)
  for (QAction* action : {undo_action_, redo_action_}) action->setShortcutContext(Qt::ApplicationShortcut);

  view_menu_ = bar->addMenu("&View");
  for (const PanelSpec* spec : panels_in_view_menu_order()) {
    // The same checkable action is kept in view_flags_, so setting its check state anywhere
    // updates this menu entry.
    QAction* flag = get_panel_visibility_var(spec->id);
    flag->setText(spec->title);
    view_menu_->addAction(flag);
  }
  view_menu_->addSeparator();
  QMenu* presets = view_menu_->addMenu("Layout Presets");
  add(presets, "Default Layout", [this] { setup_default_layout(); });
  add(presets, "Compact Layout", [this] { setup_compact_layout(); });
  add(presets, "Wide Layout", [this] { setup_wide_layout(); });
  presets->addSeparator();
  add(presets, "Hide All Panels", [this] { hide_all_panels(); });
  add(presets, "Show All Panels", [this] { show_all_panels(); });

  QMenu* window_menu = bar->addMenu("&Window");
  add(window_menu, "Reset Panel Positions", [this] { reset_panel_positions(); });
  add(window_menu, "Save Layout", [this] { panel_manager_->save_panel_states(); });

  QMenu* help = bar->addMenu("&Help");
  add(help, "Getting Started", [this] { show_help(); });
  add(help, "About QIRO Studio", [this] { show_about(); });

  // Tear-off is turned off for every submenu, including Recent Projects and Layout Presets.
  for (QMenu* menu : bar->findChildren<QMenu*>()) menu->setTearOffEnabled(false);
}

void ModularMainWindow::bind_shortcuts() {
  // The menu entries already bind Ctrl+Z, Ctrl+Shift+Z, Ctrl+N, Ctrl+O,
  // Ctrl+S, Ctrl+Shift+S and Ctrl+E. Qt matches letter keys whatever the Caps
  // Lock state; the Shift variants below act like the plain letter where no
  // Shift binding of its own exists. A key sequence bound twice would be
  // ambiguous to Qt and fire neither, so each appears once.
  const std::pair<const char*, std::function<void()>> bindings[] = {
      {"Space", [this] { toggle_playback(); }},    {"R", [this] { stop_audio(); }},
      {"Shift+R", [this] { stop_audio(); }},       {"F1", [this] { show_help(); }},
      {"Ctrl+Shift+N", [this] { new_project(); }}, {"Ctrl+Shift+O", [this] { open_project(); }},
      {"Ctrl+Shift+E", [this] { export_qiro(); }},
  };
  // Each shortcut is owned by the window and fires only while the window is active.
  for (const auto& [keys, command] : bindings) {
    auto* shortcut = new QShortcut(QKeySequence(keys), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, command);
  }
}

void ModularMainWindow::subscribe_to_scene_events() {
  QPointer<ModularMainWindow> self(this);
  for (StateEvent event : kSceneEvents) {
    // The callback may run on any thread: it only queues the menu refresh, and it updates the
    // duration and source count directly only when it already runs on the window's thread. A
    // length change raised from another thread therefore leaves those labels as they were.
    state_manager().subscribe(event,
                              StateCallback(this, "follow_scene",
                                            [self](const StateChange& change) {
                                              if (self.isNull()) return;
                                              const bool length = changes_scene_length(change.event_type);
                                              // The menu is brought up to date once the current event
                                              // processing is over, whichever thread emitted.
                                              QMetaObject::invokeMethod(
                                                  self.data(),
                                                  [self] {
                                                    if (!self.isNull()) self->update_edit_menu();
                                                  },
                                                  Qt::QueuedConnection);
                                              if (length && QThread::currentThread() == self->thread()) {
                                                self->update_duration();
                                                self->update_source_count();
                                              }
                                            }),
                              "MainWindow");
  }
  // Tells the destructor that the scene events need unsubscribing.
  subscribed_ = true;
}

void ModularMainWindow::subscribe_to_playback_events() {
  QPointer<ModularMainWindow> self(this);
  for (StateEvent event : kPlaybackEvents) {
    state_manager().subscribe(event,
                              StateCallback(this, "follow_playback",
                                            [self](const StateChange&) {
                                              if (!self.isNull()) self->follow_playback();
                                            }),
                              "MainWindow");
  }
}

// The position timer runs only while playing; on pause or stop the current time is shown once, so
// the display rests where playback ended.
void ModularMainWindow::follow_playback() {
  transport_link_->show_state();
  if (playback_->is_playing()) {
    time_timer_->start();
  } else {
    time_timer_->stop();
    on_playback_position_update(playback_->time());
  }
}

void ModularMainWindow::build_status_bar() {
  QStatusBar* bar = statusBar();
  bar->setSizeGripEnabled(false);
  set_style_declarations(bar, {{"background-color", Theme::BACKGROUND_TERTIARY}, {"color", Theme::TEXT_PRIMARY}});
  bar->setStyleSheet(bar->styleSheet() + "QStatusBar::item { border: 0px; }\n");
  auto field = [bar](const QString& text, Qt::Alignment alignment) {
    auto* label = new QLabel(text, bar);
    label->setAlignment(alignment | Qt::AlignVCenter);
    label->setFont(Theme::FONT_SMALL.font());
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    set_style_declarations(label, {{"background-color", Theme::BACKGROUND_TERTIARY},
                                   {"color", Theme::TEXT_PRIMARY},
                                   {"padding", "2px"},
                                   {"border", QString("1px inset %1").arg(Theme::BORDER)}});
    return label;
  };
  // Only the status field stretches; the two permanent fields sit at the right, each at least 90
  // pixels wide.
  status_label_ = field("Ready", Qt::AlignLeft);
  source_count_label_ = field("0 sources", Qt::AlignRight);
  format_label_ = field("", Qt::AlignRight);
  source_count_label_->setMinimumWidth(90);
  format_label_->setMinimumWidth(90);
  bar->addWidget(status_label_, 1);
  bar->addPermanentWidget(source_count_label_);
  bar->addPermanentWidget(format_label_);
}

// ------------------------------------------------------------------ panels

DockablePanel* ModularMainWindow::panel_slot(const QString& panel_id) const {
  // Returns null for any id that has no stored panel.
  const auto slot = panels_.find(panel_id);
  return slot != panels_.end() ? slot->second.data() : nullptr;
}

bool ModularMainWindow::is_panel_created(const QString& panel_id) const { return panel_slot(panel_id) != nullptr; }

void ModularMainWindow::create_panel(const QString& panel_id) {
  // Ids missing from the panel table and panels already made are ignored, so calling this again is
  // harmless.
  if (find_panel_spec(panel_id) == nullptr || is_panel_created(panel_id)) return;
  logger().debug("Loading {} panel...", utf8(panel_id));
  DockablePanel* panel = make_panel(panel_id);
  if (panel == nullptr) return;
  // Stored and registered before the panel-specific set-up below, which expects the panel to be
  // registered.
  panels_[panel_id] = panel;
  register_and_track(panel_id, panel);
  if (panel_id == "transport") wire_transport();
  // Both panels read the scene's current sources on creation, so sources added before the panel
  // existed appear in it.
  if (auto* processing = dynamic_cast<AudioProcessingPanel*>(panel)) processing->refresh_sources();
  if (auto* player = dynamic_cast<SpatialPlayer*>(panel)) player->refresh_sources();
  logger().debug("{} panel loaded and ready", utf8(panel_id));
}

PanelContext ModularMainWindow::panel_context() {
  QPointer<ModularMainWindow> self(this);
  // The status callback holds a QPointer, so a panel that outlives the window changes no status.
  return {scene_.get(),
          audio_bridge_.get(),
          audio_engine_.get(),
          root(),
          [self](const QString& message) {
            if (!self.isNull()) self->update_status(message);
          },
          playback_.get(),
          head_tracker_.get()};
}

DockablePanel* ModularMainWindow::make_panel(const QString& panel_id) {
  // Each panel component takes the place of its stand-in here, created and
  // wired as its own component requires.
  const PanelSpec* spec = find_panel_spec(panel_id);
  if (spec == nullptr) return nullptr;
  DockablePanel* panel = nullptr;
  if (panel_id == "audio_sources") {
    panel = new AudioSourcesPanel(panel_context(), this);
  } else if (panel_id == "source_properties") {
    auto* properties = new SourcePropertiesPanel(panel_context(), this);
    properties->set_tk_parent(root());
    panel = properties;
  } else if (panel_id == "transport") {
    // Its hooks are wired once it is registered (create_panel).
    panel = new TransportPanel(root());
  } else if (panel_id == "audio_processing") {
    panel = new AudioProcessingPanel(panel_context(), root());
  } else if (panel_id == "spatial_player") {
    // Its scene is loaded once it is registered (create_panel).
    auto* player = new SpatialPlayer(panel_context(), root());
    player->set_tk_parent(root());
    panel = player;
  } else {
    panel = new PlaceholderPanel(*spec, this);
  }
  // Each panel keeps the table's geometry as its default for Reset Panel Positions.
  use_default_geometry(*panel, *spec);
  return panel;
}

void ModularMainWindow::register_and_track(const QString& panel_id, DockablePanel* panel) {
  // View check marks follow every visibility change, wherever it comes from.
  connect(panel, &DockablePanel::visibility_changed, this, [this, panel_id](bool visible) {
    auto flag = view_flags_.find(panel_id);
    if (flag != view_flags_.end()) flag->second->setChecked(visible);
  });
  panel_manager_->register_panel(panel_id, panel);
}

void ModularMainWindow::show_panel(const QString& panel_id) {
  // Creation can fail for an unknown id or when no panel is made, hence the second check.
  if (!is_panel_created(panel_id)) create_panel(panel_id);
  if (is_panel_created(panel_id)) panel_manager_->show_panel(panel_id);
}

void ModularMainWindow::lazy_toggle_panel(const QString& panel_id) {
  // A panel made here is shown outright rather than toggled.
  if (!is_panel_created(panel_id)) {
    create_panel(panel_id);
    panel_manager_->show_panel(panel_id);
  } else {
    panel_manager_->toggle_panel(panel_id);
  }
  auto flag = view_flags_.find(panel_id);
  // Triggering the checkable action has already flipped its mark, so the mark is set again from
  // the panel's actual visibility.
  if (flag != view_flags_.end()) flag->second->setChecked(panel_manager_->is_panel_visible(panel_id));
}

QAction* ModularMainWindow::get_panel_visibility_var(const QString& panel_id) {
  auto found = view_flags_.find(panel_id);
  if (found == view_flags_.end()) {
    // Created once per id and owned by the window; its text starts as the id until build_menus
    // sets the title.
    auto* flag = new QAction(panel_id, this);
    flag->setCheckable(true);
    connect(flag, &QAction::triggered, this, [this, panel_id] { lazy_toggle_panel(panel_id); });
    found = view_flags_.emplace(panel_id, flag).first;
  }
  // A panel that has not been created counts as hidden.
  found->second->setChecked(is_panel_created(panel_id) && panel_manager_->is_panel_visible(panel_id));
  return found->second;
}

// ----------------------------------------------------------------- layouts

void ModularMainWindow::setup_default_layout() { apply_layout_preset(LayoutPreset::kDefault); }

void ModularMainWindow::setup_compact_layout() { apply_layout_preset(LayoutPreset::kCompact); }

void ModularMainWindow::setup_wide_layout() { apply_layout_preset(LayoutPreset::kWide); }

void ModularMainWindow::apply_layout_preset(LayoutPreset preset) {
  // Only created panels take part: a preset never creates or opens a panel.
  const PresetSpec& whole = preset_spec(preset);
  // Presets with a log line record it before anything changes.
  if (whole.record != nullptr) logger().info("{}", whole.record);
  // show_all_panels only reaches panels that already exist.
  if (whole.shows_every_panel) show_all_panels();
  // Shows, then hides, then geometries, in table order: a geometry only
  // lands on a panel whose window exists.
  for (const PanelSpec& spec : panel_table())
    if (spec.placement(preset).visibility == PresetVisibility::kShow && is_panel_created(spec.id))
      panel_manager_->show_panel(spec.id);
  for (const PanelSpec& spec : panel_table())
    if (spec.placement(preset).visibility == PresetVisibility::kHide && is_panel_created(spec.id))
      panel_manager_->hide_panel(spec.id);
  for (const PanelSpec& spec : panel_table()) {
    const std::optional<PanelGeometry>& geometry = spec.placement(preset).geometry;
    DockablePanel* panel = panel_slot(spec.id);
    // Panels missing a geometry for this preset keep their current place.
    if (geometry && panel != nullptr) panel->set_geometry(geometry->x, geometry->y, geometry->width, geometry->height);
  }
}

void ModularMainWindow::show_all_panels() {
  // Only panels registered with the manager take part, which means only created panels.
  for (DockablePanel* panel : panel_manager_->panels()) panel->show();
}

void ModularMainWindow::hide_all_panels() {
  for (DockablePanel* panel : panel_manager_->panels()) panel->hide();
}

void ModularMainWindow::reset_panel_positions() {
  // The defaults come from the panel table through use_default_geometry.
  for (DockablePanel* panel : panel_manager_->panels())
    panel->set_geometry(panel->default_x, panel->default_y, panel->default_width, panel->default_height);
}

// -------------------------------------------------------------- status bar

void ModularMainWindow::set_scheduler(Scheduler scheduler) {
  if (!scheduler) {
    // The default runs the task on the window's event loop after delay_ms; any non-empty scheduler
    // replaces it.
    scheduler = [this](int delay_ms, std::function<void()> task) {
      QTimer::singleShot(delay_ms, this, std::move(task));
    };
  }
  scheduler_ = std::move(scheduler);
}

void ModularMainWindow::update_status(const QString& message) {
  status_label_->setText(message);
  // Each call schedules its own reset to "Ready" after kStatusResetMs, and a newer message does
  // not cancel the resets still pending.
  scheduler_(kStatusResetMs, [this] { status_label_->setText("Ready"); });
}

void ModularMainWindow::update_source_count() {
  const std::size_t count = scene_->sources().size();
  // A count of 1 gives "1 source"; 0 gives "0 sources" and 3 gives "3 sources".
  source_count_label_->setText(QString("%1 source%2").arg(count).arg(count == 1 ? "" : "s"));
}

// ----------------------------------------------------------------- dialogs

void ModularMainWindow::show_help() { open_help_dialog(this); }

void ModularMainWindow::show_about() { show_about_box(this); }

// ---------------------------------------------------------------- playback

TransportControls* ModularMainWindow::transport() const { return dynamic_cast<TransportControls*>(transport_panel()); }

void ModularMainWindow::wire_transport() {
  TransportControls* controls = transport();
  // Does nothing when the transport panel is missing or is not a TransportControls.
  if (controls == nullptr) return;
  // The hooks are, in order, play, pause, stop and seek, with the seek given as a percentage.
  controls->set_hooks({[this] { play_audio(); }, [this] { pause_audio(); }, [this] { stop_audio(); },
                       [this](double percent) { seek_audio(percent); }});
  // Sources added before the panel existed already make up the scene's length.
  update_duration();
  transport_link_->show_state();
}

void ModularMainWindow::play_audio() { transport_link_->play(); }

void ModularMainWindow::pause_audio() { transport_link_->pause(); }

void ModularMainWindow::stop_audio() { transport_link_->stop(); }

void ModularMainWindow::seek_audio(double percent) { transport_link_->seek(percent); }

void ModularMainWindow::toggle_playback() {
  // Without a transport panel the Space key does nothing; playing stops (not pauses).
  TransportControls* t = transport();
  if (t == nullptr) return;
  if (t->is_playing())
    stop_audio();
  else
    play_audio();
}

void ModularMainWindow::update_duration() { transport_link_->show_duration(); }

void ModularMainWindow::on_playback_position_update(double position) { transport_link_->follow_position(position); }

// -------------------------------------------------------------------- edit

void ModularMainWindow::update_edit_menu() {
  // Returns quietly before build_menus has made the actions, since scene hooks can fire before
  // that.
  if (undo_action_ == nullptr || redo_action_ == nullptr) return;
  const SceneModel& scene = *scene_;
  const bool can_undo = scene.can_undo();
  // An empty description still gives "Undo " followed by nothing.
  undo_action_->setText(can_undo ? QString::fromStdString("Undo " + scene.undo_description().value_or(""))
                                 : QString("Undo"));
  undo_action_->setEnabled(can_undo);
  const bool can_redo = scene.can_redo();
  redo_action_->setText(can_redo ? QString::fromStdString("Redo " + scene.redo_description().value_or(""))
                                 : QString("Redo"));
  redo_action_->setEnabled(can_redo);
}

void ModularMainWindow::undo() {
  // The description is read before undo(), because afterwards it would describe the next step.
  const std::string description = scene_->undo_description().value_or("");
  if (scene_->undo()) {
    logger().info("Undid: {}", description);
    // Refreshed at once as well, so the menu is current before any queued refresh arrives.
    update_edit_menu();
  } else {
    logger().debug("Nothing to undo");
  }
}

void ModularMainWindow::redo() {
  const std::string description = scene_->redo_description().value_or("");
  if (scene_->redo()) {
    logger().info("Redid: {}", description);
    update_edit_menu();
  } else {
    logger().debug("Nothing to redo");
  }
}

// --------------------------------------------------------- project commands

void ModularMainWindow::new_project() { project_commands_->new_project(); }

void ModularMainWindow::open_project() { project_commands_->open_project(); }

bool ModularMainWindow::save_project() { return project_commands_->save_project(); }

bool ModularMainWindow::save_project_as() { return project_commands_->save_project_as(); }

void ModularMainWindow::start_autosave_timer() { project_commands_->start_autosave_timer(); }

void ModularMainWindow::check_autosave_recovery() { project_commands_->check_autosave_recovery(); }

void ModularMainWindow::export_qiro() { project_commands_->export_qiro(); }

void ModularMainWindow::report_export(const SceneExportResult& result) {
  // A written result is reported first, then a cancelled one; anything else counts as a failure
  // and shows its error text.
  if (result.written) {
    logger().info("Export complete: {}", result.output_path);
    update_status("Export complete: " + QString::fromStdString(result.output_path));
  } else if (result.cancelled) {
    logger().info("Export cancelled");
    update_status("Export cancelled");
  } else {
    logger().warning("Export failed: {}", result.error);
    update_status("Export failed: " + QString::fromStdString(result.error));
  }
}

bool ModularMainWindow::confirm_unsaved_changes(const QString& question) {
  return project_commands_->confirm_unsaved_changes(question);
}

// ------------------------------------------------------------ run and close

void ModularMainWindow::start(const std::optional<std::string>& project_file) {
  // From here on, closing the window goes through on_close; before start() a close is handled by
  // QMainWindow as usual.
  close_hook_bound_ = true;
  show();  // the recovery question belongs to a visible window
  start_autosave_timer();
  check_autosave_recovery();
  project_commands_->check_autosave_recovery_of_recent(project_file);
  // A project given at start opens only after autosave recovery has been offered.
  if (project_file) project_commands_->open_project_file(*project_file);
}

int ModularMainWindow::run(const std::optional<std::string>& project_file) {
  start(project_file);
  // Blocks until the event loop ends, and returns its exit code.
  return QApplication::exec();
}

// File > Exit is the close button's procedure: the unsaved-changes question
// (Cancel keeps the program running), the layout save and an orderly stop.
void ModularMainWindow::exit_application() {
  // A false result means the user cancelled, and the program keeps running.
  if (!on_close()) return;
  QCoreApplication::exit(0);
}

bool ModularMainWindow::on_close() {
  if (!confirm_unsaved_changes("Save changes before closing?")) return false;
  // The user has answered for the changes: nothing is left to recover.
  project_manager_->delete_autosaves_of_this_run();
  panel_manager_->save_panel_states();
  // Scene playback stops before the engine.
  playback_->stop();
  audio_engine_->stop();
  // The manager is marked as closing before the panels are hidden.
  panel_manager_->set_closing(true);
  for (DockablePanel* panel : panel_manager_->panels()) panel->hide();
  return true;
}

void ModularMainWindow::closeEvent(QCloseEvent* event) {
  if (!close_hook_bound_) {
    QMainWindow::closeEvent(event);
    return;
  }
  if (!on_close()) {
    // Ignoring the event keeps the window open after a Cancel.
    event->ignore();
    return;
  }
  event->accept();
  // Ends the event loop even when other top-level windows are still open.
  QCoreApplication::exit(0);
}

}  // namespace qiro::gui
