#pragma once
// The application's one main window and the owner of the shared objects:
// the sample store, the source registry, the project manager, the panel
// manager and the five panel slots. It shows a welcome screen, the menu bar,
// the keyboard shortcuts and the status bar; all real work happens in
// dockable panels created the first time the user asks for them.

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "integration/sampler_hooks.h"

class QAction;
class QLabel;
class QMenu;
class QCloseEvent;

namespace qiro {
class SamplerBridge;
class TransparentAudioEngine;
class ProjectManager;
}  // namespace qiro

namespace qiro::gui {

class DockablePanel;
class PanelManager;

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

class ModularMainWindow : public QMainWindow, public SampleStoreHost {
  Q_OBJECT
 public:
  static constexpr int kStatusResetMs = 3000;

  // `assets/qiro-icon.png` beside the executable.
  static std::filesystem::path default_icon_path();

  explicit ModularMainWindow(std::filesystem::path icon_file = default_icon_path(), QWidget* parent = nullptr);
  ~ModularMainWindow() override;

  // Binds the close procedure, starts the autosave tick, offers recovery and
  // runs the event loop; returns its exit status.
  int run();

  // Shared objects.
  QMainWindow* root() { return this; }
  SamplerBridge* audio_bridge() const { return audio_bridge_.get(); }
  TransparentAudioEngine* audio_engine() override { return audio_engine_.get(); }
  ProjectManager* project_manager() const { return project_manager_.get(); }
  PanelManager* panel_manager() const { return panel_manager_; }
  // The scene's placement model; none until the spatial view exists.
  QObject* spatial_view() const { return spatial_view_; }

  // Panel slots (empty until the panel is created).
  DockablePanel* audio_sources_panel() const { return audio_sources_panel_; }
  DockablePanel* source_properties_panel() const { return source_properties_panel_; }
  DockablePanel* spatial_player_panel() const { return spatial_player_panel_; }
  DockablePanel* transport_panel() const { return transport_panel_; }
  DockablePanel* audio_processing_panel() const { return audio_processing_panel_; }
  DockablePanel* panel_slot(const QString& panel_id) const;

  QMenu* edit_menu() const { return edit_menu_; }
  QMenu* recent_menu() const { return recent_menu_; }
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

  // Status bar.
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

  // Project commands; the project files, autosave and recovery are filled
  // in by the project commands' own component.
  virtual void new_project();
  virtual void open_project();
  virtual bool save_project();
  virtual bool save_project_as();
  virtual void start_autosave_timer();
  virtual void check_autosave_recovery();

  virtual void export_qiro();
  // Ends the event loop at once, without the close procedure.
  void exit_application();

  // Called by the sample store after it replaced a source's audio.
  void notify_source_update(const std::string& source_id) override;

  // The close procedure: the unsaved-changes question, the layout save,
  // stopping the registry and hiding the panels. False when cancelled.
  bool on_close();

  // The unsaved-changes question: true when the command may go on.
  bool confirm_unsaved_changes(const QString& question);

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Creates the panel object of an id (not yet registered); none for an unknown id.
  virtual DockablePanel* make_panel(const QString& panel_id);

 private:
  void set_application_icon(const std::filesystem::path& icon_file);
  void build_welcome_screen();
  void build_menus();
  void bind_shortcuts();
  void subscribe_to_undoable_events();
  void build_status_bar();
  void register_and_track(const QString& panel_id, DockablePanel* panel);
  void set_panel_geometry(const QString& panel_id, int x, int y, int width, int height);
  void show_if_created(const QString& panel_id);
  void hide_if_created(const QString& panel_id);
  TransportControls* transport() const;
  void wire_transport();
  DockablePanel*& slot_for(const QString& panel_id);

  std::unique_ptr<SamplerBridge> audio_bridge_;
  std::unique_ptr<TransparentAudioEngine> audio_engine_;
  std::unique_ptr<ProjectManager> project_manager_;
  QPointer<QObject> spatial_view_;
  PanelManager* panel_manager_ = nullptr;

  DockablePanel* audio_sources_panel_ = nullptr;
  DockablePanel* source_properties_panel_ = nullptr;
  DockablePanel* spatial_player_panel_ = nullptr;
  DockablePanel* transport_panel_ = nullptr;
  DockablePanel* audio_processing_panel_ = nullptr;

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
