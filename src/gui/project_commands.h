#pragma once
// The main window's project commands: new, open, save and save as, the
// recent-projects menu, the periodic autosave and its recovery at start-up,
// export, and the unsaved-changes question they share. The main window's
// commands of the same names forward here (they stay overridable there, one
// by one). The commands work on the scene model and the project manager;
// of the window they need only a small shell (ProjectShell): its title, its
// Recent Projects menu, showing a panel, and its own Save for the
// unsaved-changes question.
//
// The scene moves between the model and the project in two directions:
// collect_scene_into_project() before every save and autosave, and a load
// for every open and recovery: the project file is read apart, every
// source's file is read again (under a new id) into a scene built beside the
// current one, and only when all of it completes do the new scene and the
// new project take the old ones' place. A Cancel at a missing file, or a
// file that does not read, leaves the open project exactly as it was: scene,
// title, path, modified flag and undo history.
//
// Unsaved changes of a saved project: when a project is opened and the
// autosave beside it is newer than the file, the user is asked whether to
// recover them. Yes loads the autosave as that project (its own path,
// modified); No opens the file and leaves the autosave until the next save.
// At start-up the never-saved project's autosave is offered first, then the
// most recent project's. No answer deletes or overwrites a project file.
//
// The modified flag follows the scene: every change the scene model
// announces (add, remove, rename, move, mute, solo, volume, audio edit, their
// undo and redo) marks the project modified as it happens; a new scene (New,
// Open, recovery) does not. A collection marks it only when the scene differs
// from the project (ids aside), so a save is not undone by the next tick. The
// window title shows the flag.
//
// Threads: GUI thread only.

#include <QString>
#include <optional>
#include <string>

class QMenu;
class QTimer;
class QWidget;

namespace qiro {
class ProjectManager;
class QIROProject;
class SamplerBridge;
class SceneModel;
struct StateChange;
}  // namespace qiro

namespace qiro::gui {

class ExportRunner;

// What the project commands need of the window they serve.
class ProjectShell {
 public:
  virtual ~ProjectShell() = default;
  // The window that boxes and dialogs are shown over.
  virtual QWidget* dialog_parent() = 0;
  virtual void set_window_title(const QString& title) = 0;
  // The File menu's Recent Projects sub-menu; none before the menus exist.
  virtual QMenu* recent_menu() const = 0;
  // Creates the panel when needed and shows it.
  virtual void show_panel(const QString& panel_id) = 0;
  // The window's own Save, which the unsaved-changes question runs.
  virtual bool save_project() = 0;
  virtual bool save_project_as() = 0;
  // The window's own unsaved-changes question (a window may extend it).
  virtual bool confirm_unsaved_changes(const QString& question) = 0;
};

class ProjectCommands {
 public:
  static constexpr int kAutosaveTickMs = 60000;
  static constexpr int kRecentMenuEntries = 10;
  static constexpr int kRecentMenuShortcuts = 9;
  // More sources than this show a loading dialog while a project loads.
  static constexpr std::size_t kLoadingDialogThreshold = 3;

  // Everything given outlives the commands.
  ProjectCommands(ProjectShell& shell, ProjectManager& manager, SceneModel& scene, SamplerBridge& store,
                  ExportRunner& exports);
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
  // At start-up, the never-saved project's autosave.
  void check_autosave_recovery();
  // At start-up after that, the most recent project's unsaved changes
  // (unless that project is `opening`, which is asked about as it opens).
  void check_autosave_recovery_of_recent(const std::optional<std::string>& opening = std::nullopt);

  // The Recent Projects sub-menu and its commands.
  void update_recent_projects_menu();
  void open_recent_project(const std::string& filepath);
  void clear_recent_projects();

  // "QIRO Studio - {project name}", with " •" while modified.
  void update_window_title();

  // Asks `question` in a yes/no/cancel box titled "Unsaved Changes" when the
  // project is modified. True when the command may go on: nothing to save,
  // No, or Yes and the shell's save_project() succeeded.
  bool confirm_unsaved_changes(const QString& question);

  // The scene's sources, in its order, into the project's source list.
  void collect_scene_into_project();
  // Rebuilds the scene from the current project; false when the user
  // cancelled at a missing file (the scene then stays as it was).
  bool load_project_into_ui();
  // Rebuilds the scene from `project` (whose located files it updates);
  // false when the user cancelled (the scene then stays as it was).
  bool load_project_into_ui(QIROProject& project);
  // Shows the sources panel when the scene has sources (the panels follow
  // the scene by themselves).
  void refresh_panels();

  bool is_loading() const { return loading_; }

 private:
  // How a project is being opened: which boxes report the outcome.
  enum class OpenedFrom { FileMenu, RecentMenu };
  // Reads `path` (or, when given, its autosave as that project), loads it
  // into the scene and makes it current; the boxes of `from` on failure and
  // on success. Nothing changes unless the whole load completes.
  void load_project_file(const std::string& path, OpenedFrom from,
                         const std::optional<std::string>& autosave = std::nullopt);
  // Asks whether to recover the unsaved changes in the autosave beside
  // `path`; the autosave to read when the answer is Yes.
  std::optional<std::string> ask_to_recover(const std::string& path);
  // The "Save Error" box of Save and Save As; the title keeps the flag.
  void report_save_failure();
  void subscribe_to_edits();
  void on_scene_edited(const StateChange& change);
  // Updates the title when the modified flag differs from the one shown.
  void show_modified_flag();
  // The shell's unsaved-changes question before the scene is replaced.
  bool may_replace_scene(const QString& question);
  // The path chosen for a missing audio file, or none to skip the source.
  std::optional<std::string> locate_missing_file(const std::string& missing_path, bool& cancelled);

  ProjectShell& shell_;
  QWidget* parent_;  // the shell's window, over which boxes are shown
  ProjectManager& manager_;
  SceneModel& scene_;
  SamplerBridge& store_;
  ExportRunner& exports_;
  QTimer* autosave_timer_ = nullptr;
  bool loading_ = false;
  bool subscribed_ = false;
  std::optional<bool> shown_modified_flag_;
};

}  // namespace qiro::gui
