#pragma once
// The main window's project commands: new, open, save and save as, the
// recent-projects menu, the periodic autosave and its recovery at start-up,
// export, and the unsaved-changes question they share. The main window's
// commands of the same names forward here (they stay overridable there, one
// by one); what needs the window (its project manager, its panels, its
// question boxes) is reached through it.
//
// The scene moves between the panels and the project in two directions:
// collect_scene_into_project() before every save and autosave, and
// load_project_into_ui() after every open and recovery (every source's file
// is read again, under a new id).
//
// The modified flag follows the scene: every undoable source event (add,
// remove, rename, move, mute, audio edit, their undo and redo) marks the
// project modified as it happens, except while New, Open or recovery
// rebuild the scene; a collection marks it only when the scene differs from
// the project (ids aside), so a save is not undone by the next tick. The
// window title shows the flag.
//
// Threads: GUI thread only.

#include <QString>
#include <optional>
#include <string>

class QTimer;

namespace qiro {
struct StateChange;
}

namespace qiro::gui {

class ModularMainWindow;

class ProjectCommands {
 public:
  static constexpr int kAutosaveTickMs = 60000;
  static constexpr int kRecentMenuEntries = 10;
  static constexpr int kRecentMenuShortcuts = 9;
  // More sources than this show a loading dialog while a project loads.
  static constexpr std::size_t kLoadingDialogThreshold = 3;

  explicit ProjectCommands(ModularMainWindow& window);
  ~ProjectCommands();
  ProjectCommands(const ProjectCommands&) = delete;
  ProjectCommands& operator=(const ProjectCommands&) = delete;

  void new_project();
  void open_project();
  // Open without the file box (a project named on the command line): the
  // unsaved-changes question, then the same load, boxes and recent list.
  void open_project_file(const std::string& path);
  // True when the project was saved.
  bool save_project();
  bool save_project_as();
  void export_qiro();

  // One autosave every kAutosaveTickMs for the window's life, the first one
  // interval from now.
  void start_autosave_timer();
  // One autosave: the scene collected, then the project manager's autosave.
  // Skipped while a project loads.
  void autosave_tick();
  void check_autosave_recovery();

  // The Recent Projects sub-menu and its commands.
  void update_recent_projects_menu();
  void open_recent_project(const std::string& filepath);
  void clear_recent_projects();

  // "QIRO Studio - {project name}", with " •" while modified.
  void update_window_title();

  // Asks `question` in a yes/no/cancel box titled "Unsaved Changes" when the
  // project is modified. True when the command may go on: nothing to save,
  // No, or Yes and the window's save_project() succeeded.
  bool confirm_unsaved_changes(const QString& question);

  // The registry's sources, in its order, into the project's source list.
  void collect_scene_into_project();
  // Rebuilds the scene from the current project; false when the user
  // cancelled at a missing file (the rest of the load is then skipped).
  bool load_project_into_ui();
  // Brings every panel and the spatial view in line with the registry.
  void refresh_panels();

  bool is_loading() const { return loading_; }

 private:
  // Marks the scene as being rebuilt (New, Open, recovery) while it lives.
  class Rebuild;

  // Loads `path` into the project and the panels; Open's boxes on failure
  // and on success.
  void load_project_file(const std::string& path);
  // The "Save Error" box of Save and Save As; the title keeps the flag.
  void report_save_failure();
  void subscribe_to_edits();
  void on_scene_edited(const StateChange& change);
  // Updates the title when the modified flag differs from the one shown.
  void show_modified_flag();
  // Empties the registry (announcing each removal when `announce`), the
  // store, the sources panel and the spatial view.
  void empty_scene(bool announce);
  // The path chosen for a missing audio file, or none to skip the source.
  std::optional<std::string> locate_missing_file(const std::string& missing_path, bool& cancelled);
  // After a load into the panels: what emptying the registry did not announce.
  void after_scene_rebuilt();

  ModularMainWindow& window_;
  QTimer* autosave_timer_ = nullptr;
  int rebuilding_ = 0;
  bool loading_ = false;
  bool subscribed_ = false;
  std::optional<bool> shown_modified_flag_;
};

}  // namespace qiro::gui
