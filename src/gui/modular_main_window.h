#pragma once
// The application's one main window and the owner of the shared objects:
// the sample store, the source registry, the scene model over both, the
// project manager, the panel manager and the five panel slots. Panels get a
// PanelContext (panel_context.h) when they are made and never reach this
// window; the project commands reach it through ProjectShell. It shows a welcome screen, the menu bar,
// the keyboard shortcuts and the status bar; all real work happens in
// dockable panels created the first time the user asks for them.
//
// Beside it: panel_table.h describes every panel (title, geometries, View
// menu place, layout presets); welcome_screen.h, help_and_about.h,
// transport_link.h and project_commands.h hold the parts it delegates to.

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gui/panel_context.h"
#include "gui/project_commands.h"
#include "gui/transport_link.h"

class QAction;
class QTimer;
class QLabel;
class QMenu;
class QCloseEvent;

namespace qiro {
class SamplerBridge;
class SceneModel;
class ScenePlayback;
struct SceneExportResult;
class TransparentAudioEngine;
class ProjectManager;
}  // namespace qiro

namespace qiro::gui {

class DockablePanel;
class ExportRunner;
class PanelManager;
enum class LayoutPreset;

class ModularMainWindow : public QMainWindow, public ProjectShell {
  Q_OBJECT
 public:
  static constexpr int kStatusResetMs = 3000;
  static constexpr int kTimeIntervalMs = 100;

  // `assets/qiro-icon.png` beside the executable (the build tree) or, for an
  // installed program, in `../share/qiro-studio/` from the executable's
  // folder; the former when neither exists.
  static std::filesystem::path default_icon_path();

  explicit ModularMainWindow(std::filesystem::path icon_file = default_icon_path(), QWidget* parent = nullptr);
  ~ModularMainWindow() override;

  // Binds the close procedure, starts the autosave tick, offers recovery and,
  // when given a project file, opens it as File > Open does; start() stops
  // there and run() goes on into the event loop, returning its exit status.
  void start(const std::optional<std::string>& project_file = std::nullopt);
  int run(const std::optional<std::string>& project_file = std::nullopt);

  // Shared objects.
  QMainWindow* root() { return this; }
  SamplerBridge* audio_bridge() const { return audio_bridge_.get(); }
  TransparentAudioEngine* audio_engine() const { return audio_engine_.get(); }
  // The scene: the one owner of the sources, the selection and the listener.
  SceneModel& scene() const { return *scene_; }
  // The one playback of the scene, shared by the transport and the player.
  ScenePlayback& playback() const { return *playback_; }
  ProjectManager* project_manager() const { return project_manager_.get(); }
  PanelManager* panel_manager() const { return panel_manager_; }
  // What every panel is made with.
  PanelContext panel_context();

  // Panel slots (empty until the panel is created; none for an unknown id).
  DockablePanel* audio_sources_panel() const { return panel_slot("audio_sources"); }
  DockablePanel* source_properties_panel() const { return panel_slot("source_properties"); }
  DockablePanel* spatial_player_panel() const { return panel_slot("spatial_player"); }
  DockablePanel* transport_panel() const { return panel_slot("transport"); }
  DockablePanel* audio_processing_panel() const { return panel_slot("audio_processing"); }
  DockablePanel* panel_slot(const QString& panel_id) const;

  // The exports started from this window, run one at a time; the window
  // waits for them before it goes.
  ExportRunner* export_runner() const { return export_runner_.get(); }
  // New, open, save, the recent menu, autosave, recovery and export.
  ProjectCommands& project_commands() const { return *project_commands_; }

  QMenu* edit_menu() const { return edit_menu_; }
  QMenu* recent_menu() const override { return recent_menu_; }
  QLabel* status_label() const { return status_label_; }
  QLabel* format_label() const { return format_label_; }
  QLabel* source_count_label() const { return source_count_label_; }

  // Panels.
  void create_panel(const QString& panel_id);
  void lazy_toggle_panel(const QString& panel_id);
  bool is_panel_created(const QString& panel_id) const;
  // The panel's View flag (its View menu check entry), set to the panel's
  // current visibility; created on first request.
  QAction* get_panel_visibility_var(const QString& panel_id);

  // Layouts.
  void setup_default_layout();
  void setup_compact_layout();
  void setup_wide_layout();
  void show_all_panels();
  void hide_all_panels();
  void reset_panel_positions();

  // Runs `task` once, `delay_ms` from now, on the GUI thread; by default a
  // single-shot timer that is dropped with the window. A test hands in its
  // own to run delayed work (the status reset) without waiting for it.
  using Scheduler = std::function<void(int delay_ms, std::function<void()> task)>;
  // An empty scheduler restores the timer.
  void set_scheduler(Scheduler scheduler);

  // Status bar. The message falls back to "Ready" kStatusResetMs later.
  void update_status(const QString& message);
  void update_source_count();

  // Dialogs.
  void show_help();
  void show_about();

  // Playback, driven by the transport panel's hooks and the keys.
  virtual void play_audio();
  virtual void pause_audio();
  virtual void stop_audio();
  virtual void seek_audio(double percent);
  virtual void toggle_playback();
  void update_duration();
  void on_playback_position_update(double position);

  // Edit menu.
  virtual void undo();
  virtual void redo();
  void update_edit_menu();

  // Project commands; they forward to ProjectCommands (project_commands.h),
  // where the project files, autosave and recovery are filled in.
  virtual void new_project();
  virtual void open_project();
  bool save_project() override;
  bool save_project_as() override;
  virtual void start_autosave_timer();
  virtual void check_autosave_recovery();

  virtual void export_qiro();
  // File > Exit: the close procedure (below), then the event loop ends; a
  // Cancel keeps the program running.
  void exit_application();

  // The close procedure: the unsaved-changes question, the removal of the
  // autosaves this run wrote (the user has answered for the changes), the
  // layout save, stopping the registry and hiding the panels. False when
  // cancelled.
  bool on_close();

  // The unsaved-changes question: true when the command may go on.
  bool confirm_unsaved_changes(const QString& question) override;

  // ProjectShell
  QWidget* dialog_parent() override { return this; }
  void set_window_title(const QString& title) override { setWindowTitle(title); }
  void show_panel(const QString& panel_id) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Creates the panel object of an id (not yet registered); none for an unknown id.
  virtual DockablePanel* make_panel(const QString& panel_id);

 private:
  void set_application_icon(const std::filesystem::path& icon_file);
  void build_menus();
  void bind_shortcuts();
  // The Edit menu, the transport's length and the source count follow the scene.
  void subscribe_to_scene_events();
  void build_status_bar();
  void register_and_track(const QString& panel_id, DockablePanel* panel);
  void apply_layout_preset(LayoutPreset preset);
  TransportControls* transport() const;
  void wire_transport();
  // The transport follows play, pause and stop from anywhere (the player too).
  void subscribe_to_playback_events();
  void follow_playback();
  // Logs the end of an export and shows it in the status bar, whether or not
  // its dialog is still open.
  void report_export(const SceneExportResult& result);

  std::unique_ptr<SamplerBridge> audio_bridge_;
  std::unique_ptr<TransparentAudioEngine> audio_engine_;
  std::unique_ptr<SceneModel> scene_;
  // Subscribed before any panel, so panels see its layers already changed.
  std::unique_ptr<ScenePlayback> playback_;
  // Listens for a head tracker while the application runs; turns the
  // playback's listener.
  std::unique_ptr<HeadTrackerReceiver> head_tracker_;
  // Moves the transport's time while the scene plays.
  QTimer* time_timer_ = nullptr;
  std::unique_ptr<ProjectManager> project_manager_;
  PanelManager* panel_manager_ = nullptr;
  std::unique_ptr<TransportLink> transport_link_;
  std::unique_ptr<ExportRunner> export_runner_;
  std::unique_ptr<ProjectCommands> project_commands_;
  Scheduler scheduler_;

  // Panel slots by id, filled when a panel is created (a deleted panel's slot
  // empties itself).
  std::map<QString, QPointer<DockablePanel>> panels_;

  QMenu* edit_menu_ = nullptr;
  QMenu* recent_menu_ = nullptr;
  QAction* undo_action_ = nullptr;
  QAction* redo_action_ = nullptr;
  QMenu* view_menu_ = nullptr;
  std::map<QString, QAction*> view_flags_;
  QLabel* status_label_ = nullptr;
  QLabel* format_label_ = nullptr;
  QLabel* source_count_label_ = nullptr;
  bool close_hook_bound_ = false;
  bool subscribed_ = false;
};

}  // namespace qiro::gui
