#include "gui/project_commands.h"

#include <QAction>
#include <QCoreApplication>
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

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "core/project_manager.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/export_dialog.h"
#include "gui/modular_main_window.h"
#include "gui/panels/audio_processing_panel.h"
#include "gui/panels/audio_sources_panel.h"
#include "gui/panels/source_properties_panel.h"
#include "gui/spatial_view.h"
#include "integration/sampler_bridge.h"

namespace qiro::gui {

namespace {

// These are the main window's commands: their records keep its logger name.
Logger& logger() { return get_logger("gui.modular_main_window"); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

constexpr const char* kComponentName = "ModularMainWindow";
constexpr const char* kOpenAnotherQuestion = "Save changes to current project before opening another?";
constexpr const char* kCorruptHint = "The file may be corrupted or in an incompatible format.";

// Every undoable source event is an edit of the scene.
constexpr std::array<StateEvent, 7> kSceneEdits{
    StateEvent::SOURCE_POSITION_CHANGED, StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED,
    StateEvent::SOURCE_RENAMED,          StateEvent::SOURCE_MUTED, StateEvent::SOURCE_UNMUTED,
    StateEvent::AUDIO_DATA_EDITED,
};

std::vector<FileFilter> project_filters() { return {{"QIRO Project files", "*.qiroproject"}, {"All files", "*.*"}}; }

bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

bool same_position(const ProjectPosition& a, const ProjectPosition& b) {
  return a.x.to_double() == b.x.to_double() && a.y.to_double() == b.y.to_double() && a.z.to_double() == b.z.to_double();
}

// Whether two source lists describe the same scene; ids do not count (a
// loaded project's sources get new ids) and positions compare as numbers.
bool same_scene(const std::vector<ProjectSource>& a, const std::vector<ProjectSource>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ProjectSource& x, const ProjectSource& y) {
    return x.name == y.name && x.filepath == y.filepath && same_position(x.position, y.position) &&
           x.volume == y.volume && x.muted == y.muted;
  });
}

std::string text_of(const ValueMap& record, const char* key, const std::string& fallback) {
  const Value* value = record.get(key);
  return value != nullptr && value->is_text() ? value->as_text() : fallback;
}

}  // namespace

class ProjectCommands::Rebuild {
 public:
  Rebuild(ProjectCommands& commands, bool loading) : commands_(commands), was_loading_(commands.loading_) {
    ++commands_.rebuilding_;
    commands_.loading_ = commands_.loading_ || loading;
  }
  ~Rebuild() {
    --commands_.rebuilding_;
    commands_.loading_ = was_loading_;
  }
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

 private:
  ProjectCommands& commands_;
  bool was_loading_;
};

ProjectCommands::ProjectCommands(ModularMainWindow& window) : window_(window), shown_modified_flag_(false) {
  subscribe_to_edits();
}

ProjectCommands::~ProjectCommands() {
  if (!subscribed_) return;
  for (StateEvent event : kSceneEdits)
    state_manager().unsubscribe(event, StateCallback(this, "mark_project_modified", {}));
}

// ------------------------------------------------------------ modified flag

void ProjectCommands::subscribe_to_edits() {
  QPointer<ModularMainWindow> window(&window_);
  for (StateEvent event : kSceneEdits) {
    state_manager().subscribe(event,
                              StateCallback(this, "mark_project_modified",
                                            [this, window](const StateChange& change) {
                                              if (QThread::currentThread() == window_.thread()) {
                                                on_scene_edited(change);
                                                return;
                                              }
                                              // Another thread: the flag and the title change on the GUI thread.
                                              QMetaObject::invokeMethod(
                                                  window.data(),
                                                  [this, window, change] {
                                                    if (!window.isNull()) on_scene_edited(change);
                                                  },
                                                  Qt::QueuedConnection);
                                            }),
                              "MainWindow");
  }
  subscribed_ = true;
}

void ProjectCommands::on_scene_edited(const StateChange&) {
  // New, Open and recovery add and remove sources themselves.
  if (rebuilding_ > 0) return;
  ProjectManager* manager = window_.project_manager();
  if (manager == nullptr) return;
  manager->mark_modified();
  show_modified_flag();
}

void ProjectCommands::show_modified_flag() {
  ProjectManager* manager = window_.project_manager();
  if (manager != nullptr && shown_modified_flag_ != manager->is_project_modified()) update_window_title();
}

void ProjectCommands::update_window_title() {
  ProjectManager* manager = window_.project_manager();
  if (manager == nullptr) return;
  const bool modified = manager->is_project_modified();
  window_.setWindowTitle(qtext("QIRO Studio - " + manager->get_project_name() + (modified ? " \u2022" : "")));
  shown_modified_flag_ = modified;
}

// --------------------------------------------------------------- commands

bool ProjectCommands::confirm_unsaved_changes(const QString& question) {
  if (!window_.project_manager()->is_project_modified()) return true;
  const std::optional<bool> answer = ask_yes_no_cancel("Unsaved Changes", question, &window_);
  if (!answer) return false;
  if (*answer) return window_.save_project();  // the window's, so a subclass's save is asked
  return true;
}

void ProjectCommands::new_project() {
  if (!window_.confirm_unsaved_changes("Save changes to current project before creating new project?")) return;
  {
    Rebuild rebuild(*this, false);
    window_.project_manager()->new_project();
    empty_scene(true);
    refresh_panels();
    after_scene_rebuilt();
  }
  update_window_title();
  logger().info("New project created");
}

void ProjectCommands::open_project() {
  if (!window_.confirm_unsaved_changes(kOpenAnotherQuestion)) return;
  const QString path = ask_open_file_name("Open QIRO Project", project_filters(), &window_);
  if (path.isEmpty()) return;
  load_project_file(path.toStdString());
}

void ProjectCommands::open_project_file(const std::string& path) {
  if (!window_.confirm_unsaved_changes(kOpenAnotherQuestion)) return;
  load_project_file(path);
}

void ProjectCommands::load_project_file(const std::string& path) {
  ProjectManager& manager = *window_.project_manager();
  if (!manager.load_project(path)) {
    show_error("Load Error", QString("Failed to load project file.\n\n") + kCorruptHint, {}, &window_);
    return;
  }
  const bool complete = load_project_into_ui();
  update_window_title();
  update_recent_projects_menu();
  // A load cancelled at a missing file did not load the project.
  if (complete) show_success("Project Loaded", qtext("Successfully loaded: " + manager.get_project_name()), &window_);
}

void ProjectCommands::report_save_failure() {
  show_error("Save Error", "Failed to save project.\n\nPlease check that you have write permissions for this location.",
             {}, &window_);
  show_modified_flag();
}

bool ProjectCommands::save_project() {
  ProjectManager& manager = *window_.project_manager();
  const std::optional<std::string>& path = manager.current_project.filepath;
  if (!path || path->empty()) return window_.save_project_as();
  collect_scene_into_project();
  if (!manager.save_project()) {
    report_save_failure();
    return false;
  }
  update_window_title();
  update_recent_projects_menu();
  return true;
}

bool ProjectCommands::save_project_as() {
  ProjectManager& manager = *window_.project_manager();
  const QString initial = manager.current_project.filepath ? qtext(*manager.current_project.filepath) : QString();
  const QString path = ask_save_file_name("Save QIRO Project As", ".qiroproject", project_filters(), initial, &window_);
  if (path.isEmpty()) return false;
  collect_scene_into_project();
  if (!manager.save_as_project(path.toStdString())) {
    report_save_failure();
    return false;
  }
  update_window_title();
  update_recent_projects_menu();
  show_success("Project Saved", qtext("Successfully saved: " + manager.get_project_name()), &window_);
  return true;
}

void ProjectCommands::export_qiro() {
  if (!window_.is_panel_created("audio_sources")) window_.create_panel("audio_sources");
  auto* sources = dynamic_cast<AudioSourcesPanel*>(window_.audio_sources_panel());
  auto* dialog = new ExportDialog(window_.root(), sources, window_.audio_bridge(), window_.export_runner());
  dialog->show();
}

// ---------------------------------------------------------------- autosave

void ProjectCommands::start_autosave_timer() {
  // The first tick comes one interval after start-up: at start-up nothing
  // has been edited yet, and an autosave left by the previous run must stay
  // as it is until the recovery question is answered.
  if (autosave_timer_ != nullptr) return;
  autosave_timer_ = new QTimer(&window_);
  autosave_timer_->setInterval(kAutosaveTickMs);
  QObject::connect(autosave_timer_, &QTimer::timeout, &window_, [this] { autosave_tick(); });
  autosave_timer_->start();
}

void ProjectCommands::autosave_tick() {
  // A load runs the event loop (its dialogs); its half-built scene is not the project.
  if (loading_) {
    logger().debug("Autosave skipped while a project loads");
    return;
  }
  collect_scene_into_project();
  window_.project_manager()->autosave_project();
  show_modified_flag();
}

void ProjectCommands::check_autosave_recovery() {
  ProjectManager& manager = *window_.project_manager();
  const std::optional<std::string> autosave = manager.check_for_autosave_recovery();
  if (!autosave) return;
  const bool recover = ask_yes_no(
      "Recover Project",
      "QIRO Studio found an autosaved project from a previous session.\n\nWould you like to recover it?", &window_);
  if (!recover) {
    manager.delete_autosave();
    return;
  }
  if (!manager.load_project(*autosave)) {
    show_error("Recovery Failed", "Failed to recover the autosaved project.\n\nThe autosave file may be corrupted.", {},
               &window_);
    return;
  }
  const bool complete = load_project_into_ui();
  // The autosave is not the project's file: Save asks for a name, later
  // autosaves go where recovery looks, and the recent list does not offer
  // the hidden folder. The recovered scene is unsaved work.
  manager.current_project.filepath.reset();
  manager.remove_recent_project(*autosave);
  manager.mark_modified();
  update_window_title();
  update_recent_projects_menu();
  if (complete) {
    show_success("Project Recovered",
                 "Your project has been recovered from autosave.\n\nRemember to save it with a proper name!", &window_);
  }
}

// ------------------------------------------------------------ recent menu

void ProjectCommands::update_recent_projects_menu() {
  QMenu* menu = window_.recent_menu();
  if (menu == nullptr) return;
  // The entry being chosen may be the one that asked for this rebuild: the
  // old entries go once the event loop is back.
  for (QAction* action : menu->actions()) {
    menu->removeAction(action);
    if (action->parent() == menu) action->deleteLater();
  }
  const std::vector<std::string> paths = window_.project_manager()->get_recent_projects();
  if (paths.empty()) {
    menu->addAction("(No recent projects)")->setEnabled(false);
    return;
  }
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
    QObject::connect(entry, &QAction::triggered, &window_, [this, path] { open_recent_project(path); });
  }
  menu->addSeparator();
  QObject::connect(menu->addAction("Clear Recent Projects"), &QAction::triggered, &window_,
                   [this] { clear_recent_projects(); });
}

void ProjectCommands::open_recent_project(const std::string& filepath) {
  ProjectManager& manager = *window_.project_manager();
  if (!file_exists(filepath)) {
    show_error("File Not Found", qtext("Project file no longer exists: " + filepath), {}, &window_);
    manager.remove_recent_project(filepath);
    update_recent_projects_menu();
    return;
  }
  if (!window_.confirm_unsaved_changes(kOpenAnotherQuestion)) return;
  if (!manager.load_project(filepath)) {
    show_error("Load Error", qtext("Failed to load project: " + file_name_of(filepath) + "\n\n") + kCorruptHint, {},
               &window_);
    return;
  }
  load_project_into_ui();
  update_window_title();
  update_recent_projects_menu();
}

void ProjectCommands::clear_recent_projects() {
  if (!ask_yes_no("Clear Recent Projects", "Clear all recent projects from the menu?", &window_)) return;
  window_.project_manager()->clear_recent_projects();
  update_recent_projects_menu();
}

// -------------------------------------------------- scene <-> project

void ProjectCommands::collect_scene_into_project() {
  ProjectManager& manager = *window_.project_manager();
  QIROProject& project = manager.current_project;
  const OrderedMap<std::string, ValueMap> samples = window_.audio_bridge()->loaded_samples();
  std::vector<ProjectSource> collected;
  for (const auto& [id, source] : window_.audio_engine()->sources()) {
    const ValueMap* record = samples.get(id);
    ProjectSource entry;
    entry.id = id;
    entry.name = record != nullptr ? text_of(*record, sample_record::kName, id) : id;
    entry.filepath = record != nullptr ? text_of(*record, sample_record::kFilepath, "") : "";
    // A path the project holds relative to its folder keeps that form.
    for (const ProjectSource& known : project.sources) {
      if (known.filepath != entry.filepath &&
          resolve_source_path(project.filepath, known.filepath) == std::filesystem::path(entry.filepath)) {
        entry.filepath = known.filepath;
        break;
      }
    }
    entry.position = {Value(source->position[0]), Value(source->position[1]), Value(source->position[2])};
    entry.volume = source->volume.load();
    entry.muted = source->is_muted;
    collected.push_back(std::move(entry));
  }
  const bool changed = !same_scene(project.sources, collected);
  project.sources = std::move(collected);
  if (changed) manager.mark_modified();
}

void ProjectCommands::empty_scene(bool announce) {
  TransparentAudioEngine& registry = *window_.audio_engine();
  if (announce)
    registry.clear_sources();
  else
    registry.forget_all_sources();
  window_.audio_bridge()->clear_loaded_samples();
  if (auto* sources = dynamic_cast<AudioSourcesPanel*>(window_.audio_sources_panel())) sources->clear_sources();
  if (SpatialView* view = window_.spatial_view()) {
    view->sources.clear();
    view->selected_source.reset();
  }
}

std::optional<std::string> ProjectCommands::locate_missing_file(const std::string& missing_path, bool& cancelled) {
  const std::optional<bool> answer = ask_yes_no_cancel(
      "Missing Audio File", qtext("Cannot find audio file: " + missing_path + "\n\nWould you like to locate it?"),
      &window_);
  if (!answer) {
    cancelled = true;
    return std::nullopt;
  }
  if (!*answer) return std::nullopt;
  const QString chosen =
      ask_open_file_name(qtext("Locate: " + file_name_of(missing_path)),
                         {{"Audio files", "*.wav *.mp3 *.flac *.ogg"}, {"All files", "*.*"}}, &window_);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdString();
}

bool ProjectCommands::load_project_into_ui() {
  Rebuild rebuild(*this, true);
  ProjectManager& manager = *window_.project_manager();
  // A copy: the loading dialog and the questions run the event loop.
  const std::vector<ProjectSource> sources = manager.current_project.sources;
  const std::optional<std::string> project_file = manager.current_project.filepath;
  const std::size_t count = sources.size();
  logger().info("Loading project into UI...");
  logger().info("Project has {} sources", count);
  std::unique_ptr<LoadingDialog> loading;
  if (count > kLoadingDialogThreshold) {
    loading = std::make_unique<LoadingDialog>(&window_, "Loading Project",
                                              QString("Loading project with %1 audio sources...").arg(count));
  }

  empty_scene(false);
  SamplerBridge& store = *window_.audio_bridge();
  TransparentAudioEngine& registry = *window_.audio_engine();
  bool cancelled = false;
  // The files are decoded in parallel; everything below runs here, on the GUI
  // thread, source by source in list order.
  std::vector<TransparentSamplerBridge::SourceToAdd> files;
  files.reserve(count);
  for (const ProjectSource& source : sources) {
    files.push_back({resolve_source_path(project_file, source.filepath).string(), source.position.to_value(),
                     std::nullopt, source.name});
  }
  TransparentSamplerBridge::BatchLoadHooks hooks;
  hooks.reaching = [&](std::size_t i) {
    logger().info("Loading source {}/{}: {} from {}", i + 1, count, sources[i].name, sources[i].filepath);
    if (loading) {
      loading->update_message(
          QString("Loading source %1 of %2...\n%3").arg(i + 1).arg(count).arg(qtext(sources[i].name)));
    }
  };
  hooks.locate_missing = [&](std::size_t i) -> std::optional<std::string> {
    logger().warning("File not found: {}", files[i].filepath);
    const std::optional<std::string> located = locate_missing_file(files[i].filepath, cancelled);
    if (!located) return std::nullopt;
    // The project now names the file where it was found.
    std::vector<ProjectSource>& listed = manager.current_project.sources;
    if (i < listed.size() && listed[i].id == sources[i].id) listed[i].filepath = *located;
    manager.mark_modified();
    return located;
  };
  hooks.added = [&](std::size_t i, const std::optional<std::string>& id) {
    if (!id) return !cancelled;
    logger().info("Source loaded with ID: {}", *id);
    if (AudioSource* registered = registry.get_source(*id)) {
      logger().info("Setting properties for source {}", *id);
      registered->volume.store(sources[i].volume);
      registered->is_muted = sources[i].muted;
      if (auto* panel = dynamic_cast<AudioSourcesPanel*>(window_.audio_sources_panel()))
        panel->manual_refresh_sources();
    }
    return true;
  };
  hooks.failed = [&](std::size_t i, const std::exception& e) {
    handle_exception(qtext("load audio source '" + sources[i].name + "'"), e, &window_);
  };
  // Events are processed while waiting only where the loading dialog
  // processes them today: a short load stays one uninterrupted step.
  if (loading) hooks.idle = [] { QCoreApplication::processEvents(); };
  store.add_audio_files(files, hooks);
  if (cancelled) {
    logger().info("Project load cancelled");
    if (loading) loading->close();
    after_scene_rebuilt();
    return false;
  }

  logger().info("Refreshing UI after load...");
  refresh_panels();
  logger().info("Emitting PROJECT_LOADED event...");
  state_manager().emit(StateEvent::PROJECT_LOADED, std::nullopt, {}, kComponentName);
  logger().info("Project load into UI complete");
  if (loading) loading->close();
  after_scene_rebuilt();
  return true;
}

void ProjectCommands::after_scene_rebuilt() {
  window_.update_duration();
  window_.update_source_count();
}

void ProjectCommands::refresh_panels() {
  logger().info("Refreshing UI components...");
  TransparentAudioEngine& registry = *window_.audio_engine();
  if (!registry.sources().empty()) {
    logger().info("Project has {} sources - ensuring Audio Sources panel is visible", registry.sources().size());
    if (!window_.is_panel_created("audio_sources")) {
      logger().info("Audio Sources panel doesn't exist - creating it");
      window_.create_panel("audio_sources");
      window_.panel_manager()->show_panel("audio_sources");
    }
  }
  if (auto* sources = dynamic_cast<AudioSourcesPanel*>(window_.audio_sources_panel())) {
    logger().info("Refreshing Audio Sources panel");
    sources->manual_refresh_sources();
    logger().info("Audio Sources panel refreshed");
  } else {
    logger().warning("Audio Sources panel not available for refresh");
  }
  if (auto* processing = dynamic_cast<AudioProcessingPanel*>(window_.audio_processing_panel()))
    processing->refresh_sources();
  if (auto* properties = dynamic_cast<SourcePropertiesPanel*>(window_.source_properties_panel()))
    properties->manual_refresh_sources();

  SpatialView* view = window_.spatial_view();
  if (view == nullptr) return;
  const OrderedMap<std::string, ValueMap> samples = window_.audio_bridge()->loaded_samples();
  auto* player = dynamic_cast<SpatialPlayerLink*>(window_.spatial_player_panel());
  for (const auto& [id, source] : registry.sources()) {
    const ValueMap* record = samples.get(id);
    const std::string name = record != nullptr ? text_of(*record, sample_record::kName, id) : id;
    const Value position = Value::position(source->position[0], source->position[1], source->position[2]);
    SpatialView::SourceRecord* known = view->sources.get(id);
    if (known == nullptr) {
      view->add_source(id, name, position);
      continue;
    }
    // The registry already holds this position: the record and the player
    // follow without a new move event (which would be an undo step).
    known->position = position;
    if (player != nullptr) {
      player->update_source_position(id, position);
      player->request_render();
    }
  }
}

}  // namespace qiro::gui
