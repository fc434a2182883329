/*
 * Carries out the main window's project commands (new, open, recent, save, save as, export,
 * autosave and recovery) against the ProjectManager and the SceneModel. The shell supplies the
 * window title, the dialogs' parent, the recent menu and the save and confirm steps that a window
 * may override. Scene edits announced through the state manager mark the project modified and
 * refresh the title, moving onto the GUI thread when they arrive from another thread. Loading
 * reads a QIROProject first, pushes it into the scene with load_project_into_ui, and adopts it
 * into the manager only when that load completes. Saving and autosaving run the other way,
 * collecting the scene into the current project first, and the loading_ flag keeps autosave ticks
 * away from a half-loaded scene.
 */
#include "gui/project_commands.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QKeySequence>
#include <QMenu>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/base/failure_reasons.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "core/project_manager.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/export_dialog.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "integration/scene_project.h"

namespace qiro::gui {

namespace {

// These are the main window's commands: their records keep its logger name.
Logger& logger() { return get_logger("gui.modular_main_window"); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

constexpr const char* kOpenAnotherQuestion = "Save changes to current project before opening another?";
constexpr const char* kCorruptHint = "The file may be corrupted or in an incompatible format.";

// Every change the scene model announces, a new scene aside, is an edit.
constexpr std::array<StateEvent, 8> kSceneEdits{
    StateEvent::SOURCE_POSITION_CHANGED, StateEvent::SOURCE_ADDED,      StateEvent::SOURCE_REMOVED,
    StateEvent::SOURCE_RENAMED,          StateEvent::SOURCE_MUTED,      StateEvent::SOURCE_UNMUTED,
    StateEvent::SOURCE_MODIFIED,         StateEvent::AUDIO_DATA_EDITED,
};

std::vector<FileFilter> project_filters() { return {{"QIRO Project files", "*.qiroproject"}, {"All files", "*.*"}}; }

// Filesystem errors count as the file being absent instead of throwing, and an empty path is never
// looked up.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// Coordinates are compared after conversion to double, so values that convert to the same number
// count as equal whatever their stored form.
bool same_position(const ProjectPosition& a, const ProjectPosition& b) {
  return a.x.to_double() == b.x.to_double() && a.y.to_double() == b.y.to_double() && a.z.to_double() == b.z.to_double();
}

// The edit list of each source in list order (empty for none).
std::vector<Value> edits_in_order(const std::vector<ProjectSource>& sources, const ValueMap& edits) {
  std::vector<Value> lists;
  lists.reserve(sources.size());
  for (const ProjectSource& source : sources) {
    const Value* list = edits.get(source.id);
    // A source with no entry gets an empty list, so in same_scene a missing entry and an empty one
    // compare equal.
    lists.push_back(list != nullptr ? *list : Value::list());
  }
  return lists;
}

// Whether two source lists (with their edits) describe the same scene; ids
// do not count (a loaded project's sources get new ids) and positions
// compare as numbers.
bool same_scene(const QIROProject& project, const std::vector<ProjectSource>& b, const ValueMap& b_edits) {
  const std::vector<ProjectSource>& a = project.sources;
  // std::equal over both ranges also compares the lengths, so an added or removed source counts as
  // a change; the edits are then matched by position in the list, not by id.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ProjectSource& x, const ProjectSource& y) {
                      return x.name == y.name && x.filepath == y.filepath && same_position(x.position, y.position) &&
                             x.volume == y.volume && x.muted == y.muted;
                    }) &&
         edits_in_order(a, project.edits) == edits_in_order(b, b_edits);
}

}  // namespace

ProjectCommands::ProjectCommands(ProjectShell& shell, ProjectManager& manager, SceneModel& scene, SamplerBridge& store,
                                 ExportRunner& exports)
    : shell_(shell),
      parent_(shell.dialog_parent()),
      manager_(manager),
      scene_(scene),
      store_(store),
      exports_(exports),
      shown_modified_flag_(false) {
  // Subscribing here means edits mark the project modified from the moment the commands exist.
  subscribe_to_edits();
}

ProjectCommands::~ProjectCommands() {
  // Unsubscribes only if subscribe_to_edits ran, passing the same owner and name it used for each
  // event.
  if (!subscribed_) return;
  for (StateEvent event : kSceneEdits)
    state_manager().unsubscribe(event, StateCallback(this, "mark_project_modified", {}));
}

// ------------------------------------------------------------ modified flag

void ProjectCommands::subscribe_to_edits() {
  QWidget* window = parent_;
  // guard becomes null once the window is destroyed, so a queued call that runs after that does
  // nothing; the raw window pointer is kept for the thread check.
  QPointer<QObject> guard(window);
  for (StateEvent event : kSceneEdits) {
    state_manager().subscribe(event,
                              StateCallback(this, "mark_project_modified",
                                            [this, window, guard](const StateChange& change) {
                                              // With no window, or on the window's own thread, the
                                              // edit is handled at once.
                                              if (window == nullptr || QThread::currentThread() == window->thread()) {
                                                on_scene_edited(change);
                                                return;
                                              }
                                              // Another thread: the flag and the title change on the GUI thread.
                                              QMetaObject::invokeMethod(
                                                  window,
                                                  [this, guard, change] {
                                                    if (!guard.isNull()) on_scene_edited(change);
                                                  },
                                                  Qt::QueuedConnection);
                                            }),
                              "MainWindow");
  }
  subscribed_ = true;
}

void ProjectCommands::on_scene_edited(const StateChange&) {
  manager_.mark_modified();
  show_modified_flag();
}

void ProjectCommands::show_modified_flag() {
  // The title is rebuilt only when the modified state differs from the one last shown, so a run of
  // edits rebuilds it once.
  if (shown_modified_flag_ != manager_.is_project_modified()) update_window_title();
}

void ProjectCommands::update_window_title() {
  const bool modified = manager_.is_project_modified();
  // While modified a bullet follows the name, for example "QIRO Studio - Demo •";
  // shown_modified_flag_ records what is now on screen.
  shell_.set_window_title(qtext("QIRO Studio - " + manager_.get_project_name() + (modified ? " \u2022" : "")));
  shown_modified_flag_ = modified;
}

// --------------------------------------------------------------- commands

bool ProjectCommands::may_replace_scene(const QString& question) { return shell_.confirm_unsaved_changes(question); }

bool ProjectCommands::confirm_unsaved_changes(const QString& question) {
  if (!manager_.is_project_modified()) return true;
  // Returns whether the command may go on: true with no unsaved changes or on No, false on Cancel,
  // and on Yes the result of the save, so a failed or cancelled save stops the command.
  const std::optional<bool> answer = ask_yes_no_cancel("Unsaved Changes", question, parent_);
  if (!answer) return false;
  if (*answer) return shell_.save_project();  // the shell's, so a window's own save is asked
  return true;
}

void ProjectCommands::new_project() {
  if (!may_replace_scene("Save changes to current project before creating new project?")) return;
  // The manager's project is reset before the scene, and the title is then rebuilt from the new
  // project's name.
  manager_.new_project();
  scene_.reset();
  update_window_title();
  logger().info("New project created");
}

void ProjectCommands::open_project() {
  if (!may_replace_scene(kOpenAnotherQuestion)) return;
  const QString path = ask_open_file_name("Open QIRO Project", project_filters(), parent_);
  if (path.isEmpty()) return;
  // The recovery question comes after the path is chosen, because the autosave looked for is the
  // one belonging to that path.
  load_project_file(path.toStdString(), OpenedFrom::FileMenu, ask_to_recover(path.toStdString()));
}

void ProjectCommands::open_project_file(const std::string& path) {
  if (!may_replace_scene(kOpenAnotherQuestion)) return;
  load_project_file(path, OpenedFrom::FileMenu, ask_to_recover(path));
}

std::optional<std::string> ProjectCommands::ask_to_recover(const std::string& path) {
  std::optional<std::string> autosave = manager_.newer_autosave_of(path);
  // An autosave is offered only when the manager reports one newer than the project file.
  if (!autosave) return std::nullopt;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(*autosave, ec);
  QString when;
  // If the autosave's time cannot be read, the question is still asked with an empty time.
  if (!ec) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch());
    when = QDateTime::fromSecsSinceEpoch(seconds.count()).toString("yyyy-MM-dd HH:mm");
  }
  const QString question =
      QString("Recover unsaved changes to %1 from %2?").arg(qtext(stem_of(file_name_of(path))), when);
  if (!ask_yes_no("Recover Project", question, parent_)) return std::nullopt;
  return autosave;
}

void ProjectCommands::load_project_file(const std::string& path, OpenedFrom from,
                                        const std::optional<std::string>& autosave) {
  std::string why;
  std::optional<QIROProject> project;
  // With an autosave the project is read from it and then given the original path, so a later save
  // writes the project's own file.
  if (autosave) {
    project = manager_.read_project(*autosave, &why);
    if (!project) {
      show_error("Recovery Failed",
                 qtext(reason::with_reason("Failed to recover the autosaved project", why) +
                       ".\n\nThe autosave file may be corrupted."),
                 {}, parent_);
      return;
    }
    project->filepath = path;  // the recovered work is that project's
  } else {
    project = manager_.read_project(path, &why);
    if (!project) {
      // The File menu message names no file; the recent-list message names it, for example "Failed
      // to load project: song.qiroproject".
      const std::string failed = from == OpenedFrom::FileMenu
                                     ? reason::with_reason("Failed to load project file", why) + "."
                                     : reason::with_reason("Failed to load project: " + file_name_of(path), why);
      show_error("Load Error", qtext(failed + "\n\n") + kCorruptHint, {}, parent_);
      return;
    }
  }
  // A load cancelled at a missing file leaves the open project as it was.
  if (!load_project_into_ui(*project)) return;
  if (autosave) project->modified = true;  // recovered work is not saved yet
  // Adopted only after the scene holds the project, so a cancelled or failed load never changes
  // the manager's project.
  manager_.adopt_project(std::move(*project));
  update_window_title();
  update_recent_projects_menu();
  if (from == OpenedFrom::FileMenu) {
    show_success("Project Loaded", qtext("Successfully loaded: " + manager_.get_project_name()), parent_);
  }
}

void ProjectCommands::report_save_failure() {
  show_error("Save Error", "Failed to save project.\n\nPlease check that you have write permissions for this location.",
             {}, parent_);
  // After a failed save the title is brought back in line with the modified flag, which the
  // collect before the save may have set.
  show_modified_flag();
}

bool ProjectCommands::save_project() {
  const std::optional<std::string>& path = manager_.current_project.filepath;
  // A project with no file yet goes through the shell's save-as, which asks for a path.
  if (!path || path->empty()) return shell_.save_project_as();
  // The scene is copied into the project before writing; this also marks the project modified if
  // the scene differs from what it held.
  collect_scene_into_project();
  if (!manager_.save_project()) {
    report_save_failure();
    return false;
  }
  update_window_title();
  update_recent_projects_menu();
  return true;
}

bool ProjectCommands::save_project_as() {
  const QString initial = manager_.current_project.filepath ? qtext(*manager_.current_project.filepath) : QString();
  const QString path = ask_save_file_name("Save QIRO Project As", ".qiroproject", project_filters(), initial, parent_);
  // An empty path means the dialog was cancelled; nothing is collected or saved then.
  if (path.isEmpty()) return false;
  collect_scene_into_project();
  if (!manager_.save_as_project(path.toStdString())) {
    report_save_failure();
    return false;
  }
  update_window_title();
  update_recent_projects_menu();
  show_success("Project Saved", qtext("Successfully saved: " + manager_.get_project_name()), parent_);
  return true;
}

void ProjectCommands::export_qiro() {
  auto* dialog = new ExportDialog(parent_, &scene_, &store_, &exports_);
  // The dialog starts at the project's order, and the order exported with
  // becomes the project's.
  dialog->use_project_order(manager_.current_project.settings.export_order, [this](int order) {
    // An unchanged order leaves the modified flag alone.
    if (manager_.current_project.settings.export_order == order) return;
    manager_.current_project.settings.export_order = order;
    manager_.mark_modified();
    show_modified_flag();
  });
  dialog->show();
}

// ---------------------------------------------------------------- autosave

void ProjectCommands::start_autosave_timer() {
  // The first tick comes one interval after start-up: at start-up nothing
  // has been edited yet, and an autosave left by the previous run must stay
  // as it is until the recovery question is answered.
  if (autosave_timer_ != nullptr) return;
  // Parented to the window through Qt's object tree; the check above makes a second call do
  // nothing.
  autosave_timer_ = new QTimer(parent_);
  autosave_timer_->setInterval(kAutosaveTickMs);
  // The timer itself is the connection's context, so ticks end when the timer is deleted.
  QObject::connect(autosave_timer_, &QTimer::timeout, autosave_timer_, [this] { autosave_tick(); });
  autosave_timer_->start();
}

void ProjectCommands::autosave_tick() {
  // A load runs the event loop (its dialogs); the project it reads is not the scene yet.
  if (loading_) {
    logger().debug("Autosave skipped while a project loads");
    return;
  }
  // Collecting first puts unsaved edits into the autosave and sets the modified flag if the scene
  // differs; show_modified_flag then shows that flag in the title.
  collect_scene_into_project();
  manager_.autosave_project();
  show_modified_flag();
}

void ProjectCommands::check_autosave_recovery() {
  if (const std::optional<std::string> autosave = manager_.check_for_autosave_recovery()) {
    const bool recover = ask_yes_no(
        "Recover Project",
        "QIRO Studio found an autosaved project from a previous session.\n\nWould you like to recover it?", parent_);
    if (!recover) {
      // Declining deletes the autosave; the open project is left untouched.
      manager_.delete_autosave();
    } else {
      std::optional<QIROProject> project = manager_.read_project(*autosave);
      // A read failure leaves the autosave file in place and the open project unchanged.
      if (!project) {
        show_error("Recovery Failed", "Failed to recover the autosaved project.\n\nThe autosave file may be corrupted.",
                   {}, parent_);
      } else {
        // The autosave is not the project's file: Save asks for a name, later
        // autosaves go where recovery looks, and the recent list does not
        // offer the hidden folder. The recovered scene is unsaved work.
        project->filepath.reset();
        if (load_project_into_ui(*project)) {
          manager_.adopt_project(std::move(*project), false);
          // The recovered scene is marked modified, so the title shows the bullet and a later save
          // asks for a name.
          manager_.mark_modified();
          update_window_title();
          update_recent_projects_menu();
          show_success("Project Recovered",
                       "Your project has been recovered from autosave.\n\nRemember to save it with a proper name!",
                       parent_);
        }
      }
    }
  }
}

void ProjectCommands::check_autosave_recovery_of_recent(const std::optional<std::string>& opening) {
  const std::vector<std::string> recent = manager_.get_recent_projects();
  // Nothing is offered when the recent list is empty or when its first entry is the file already
  // being opened.
  if (recent.empty() || recent.front() == opening) return;
  const std::string path = recent.front();  // a copy: opening it reorders the list
  const std::optional<std::string> autosave = ask_to_recover(path);
  // A declined recovery, or a Cancel at the unsaved-changes question, ends here without opening
  // the recent project.
  if (!autosave || !may_replace_scene(kOpenAnotherQuestion)) return;
  load_project_file(path, OpenedFrom::RecentMenu, autosave);
}

// ------------------------------------------------------------ recent menu

void ProjectCommands::update_recent_projects_menu() {
  QMenu* menu = shell_.recent_menu();
  if (menu == nullptr) return;
  // The entry being chosen may be the one that asked for this rebuild: the
  // old entries go once the event loop is back.
  for (QAction* action : menu->actions()) {
    menu->removeAction(action);
    // Each action leaves the menu at once but is deleted only later, and only if the menu owns it.
    if (action->parent() == menu) action->deleteLater();
  }
  const std::vector<std::string> paths = manager_.get_recent_projects();
  if (paths.empty()) {
    menu->addAction("(No recent projects)")->setEnabled(false);
    return;
  }
  // At most kRecentMenuEntries paths are listed; index i below kRecentMenuShortcuts gets
  // Ctrl+(i+1), so the first entry is Ctrl+1.
  const std::size_t shown = std::min<std::size_t>(paths.size(), kRecentMenuEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string& path = paths[i];  // the entry's command keeps a copy
    QString label = qtext(stem_of(file_name_of(path)));
    label.replace("&", "&&");  // a literal ampersand, not a mnemonic
    QAction* entry = menu->addAction(label);
    if (i < static_cast<std::size_t>(kRecentMenuShortcuts)) {
      entry->setShortcut(QKeySequence(QString("Ctrl+%1").arg(i + 1)));
      entry->setShortcutContext(Qt::WindowShortcut);
    }
    // With the menu as context, the connection ends when the menu is destroyed.
    QObject::connect(entry, &QAction::triggered, menu, [this, path] { open_recent_project(path); });
  }
  menu->addSeparator();
  QObject::connect(menu->addAction("Clear Recent Projects"), &QAction::triggered, menu,
                   [this] { clear_recent_projects(); });
}

void ProjectCommands::open_recent_project(const std::string& filepath) {
  // A missing file is reported and dropped from the list before any save question, and the menu is
  // rebuilt without it.
  if (!file_exists(filepath)) {
    show_error("File Not Found", qtext("Project file no longer exists: " + filepath), {}, parent_);
    manager_.remove_recent_project(filepath);
    update_recent_projects_menu();
    return;
  }
  if (!may_replace_scene(kOpenAnotherQuestion)) return;
  load_project_file(filepath, OpenedFrom::RecentMenu, ask_to_recover(filepath));
}

void ProjectCommands::clear_recent_projects() {
  if (!ask_yes_no("Clear Recent Projects", "Clear all recent projects from the menu?", parent_)) return;
  manager_.clear_recent_projects();
  update_recent_projects_menu();
}

// -------------------------------------------------- scene <-> project

void ProjectCommands::collect_scene_into_project() {
  QIROProject& project = manager_.current_project;
  std::vector<ProjectSource> collected = project_sources_of(scene_, project);
  ValueMap edits = project_edits_of(scene_);
  // The project is marked modified only when the collected scene differs, so collecting before a
  // save or autosave with no edits leaves the flag as it was.
  const bool changed = !same_scene(project, collected, edits);
  project.sources = std::move(collected);
  project.edits = std::move(edits);
  if (changed) manager_.mark_modified();
}

std::optional<std::string> ProjectCommands::locate_missing_file(const std::string& missing_path, bool& cancelled) {
  const std::optional<bool> answer =
      ask_yes_no_cancel("Missing Audio File",
                        qtext("Cannot find audio file: " + missing_path + "\n\nWould you like to locate it?"), parent_);
  // Only Cancel sets cancelled; No, or an empty choice in the file dialog, returns nullopt and
  // leaves it untouched.
  if (!answer) {
    cancelled = true;
    return std::nullopt;
  }
  if (!*answer) return std::nullopt;
  const QString chosen =
      ask_open_file_name(qtext("Locate: " + file_name_of(missing_path)),
                         {{"Audio files", "*.wav *.mp3 *.flac *.ogg"}, {"All files", "*.*"}}, parent_);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdString();
}

bool ProjectCommands::load_project_into_ui() { return load_project_into_ui(manager_.current_project); }

bool ProjectCommands::load_project_into_ui(QIROProject& project) {
  const bool was_loading = loading_;
  loading_ = true;
  // loading_ is restored to its earlier value on every return, so a load nested inside another
  // leaves it set until the outer one ends.
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{loading_, was_loading};

  // A copy: the loading dialog and the questions run the event loop.
  const std::vector<ProjectSource> sources = project.sources;
  const std::size_t count = sources.size();
  logger().info("Loading project into UI...");
  logger().info("Project has {} sources", count);
  std::unique_ptr<LoadingDialog> loading;
  // The loading dialog appears only above kLoadingDialogThreshold sources.
  if (count > kLoadingDialogThreshold) {
    loading = std::make_unique<LoadingDialog>(parent_, "Loading Project",
                                              QString("Loading project with %1 audio sources...").arg(count));
  }

  bool cancelled = false;
  std::vector<std::pair<std::size_t, std::string>> located;
  // The files are decoded in parallel; everything below runs here, on the GUI
  // thread, source by source in list order.
  const std::vector<SceneSourceToLoad> files = scene_sources_of(project);
  SceneLoadHooks hooks;
  hooks.reaching = [&](std::size_t i) {
    logger().info("Loading source {}/{}: {} from {}", i + 1, count, sources[i].name, sources[i].filepath);
    if (loading) {
      loading->update_message(
          QString("Loading source %1 of %2...\n%3").arg(i + 1).arg(count).arg(qtext(sources[i].name)));
    }
  };
  hooks.locate_missing = [&](std::size_t i) -> std::optional<std::string> {
    logger().warning("File not found: {}", files[i].filepath);
    std::optional<std::string> chosen = locate_missing_file(files[i].filepath, cancelled);
    // Each replacement path is kept with its index so it can be written into the project once the
    // load is complete.
    if (chosen) located.emplace_back(i, *chosen);
    return chosen;
  };
  hooks.added = [&](std::size_t, const std::optional<std::string>& id) {
    if (id) logger().info("Source loaded with ID: {}", *id);
    // Returning false once Cancel was chosen in locate_missing_file tells the scene load to stop.
    return !cancelled;
  };
  hooks.failed = [&](std::size_t i, const std::exception& e) {
    handle_exception(qtext("load audio source '" + sources[i].name + "'"), e, parent_);
  };
  // Events are processed while waiting only where the loading dialog
  // processes them today: a short load stays one uninterrupted step.
  if (loading) hooks.idle = [] { QCoreApplication::processEvents(); };
  const SceneLoadResult result = scene_.load(files, hooks);
  if (loading) loading->close();
  // An incomplete load returns before any path is changed or any panel is refreshed.
  if (!result.complete) {
    logger().info("Project load cancelled");
    return false;
  }
  // The project now names each file where it was found.
  for (const auto& [i, path] : located) {
    // The copy's id is checked against the project's current list, so a found path goes only to
    // the source it was found for.
    if (i < project.sources.size() && project.sources[i].id == sources[i].id) project.sources[i].filepath = path;
  }
  // A relocated file changes the stored path, so the project counts as unsaved.
  if (!located.empty()) project.modified = true;

  logger().info("Refreshing UI after load...");
  refresh_panels();
  logger().info("Project load into UI complete");
  return true;
}

void ProjectCommands::refresh_panels() {
  // With an empty scene no panel is shown.
  if (scene_.sources().empty()) return;
  logger().info("Project has {} sources - ensuring Audio Sources panel is visible", scene_.sources().size());
  shell_.show_panel("audio_sources");
}

}  // namespace qiro::gui
