/*
 * Keeps the open project, its files on disk and the recent-projects list in step. Saving
 * serialises the project to indented JSON through one atomic write, then updates the project's
 * path and modified flag, removes the matching autosave and moves the path to the head of the
 * recent list, which is rewritten on every change. Loading is split in two: read_project parses
 * and turns each failure into a user-facing reason, and adopt_project makes the result current.
 * Autosave timing uses the injected clock_, and each autosave path written is kept in
 * autosaves_written_ so that a clean quit can delete them all. Exceptions are caught and logged
 * here rather than passed on.
 */
#include "core/project_manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/base/atomic_file.h"
#include "core/base/failure_reasons.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "core/documents/recent_list.h"

namespace qiro {

namespace {

Logger& logger() {
  // The static reference is looked up once, on the first call.
  static Logger& instance = get_logger("core.project_manager");
  return instance;
}

// Both nullopt and an empty string count as no path.
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// The error_code overload reports an unreadable path as missing instead of throwing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Converts a file time to system-clock seconds so it can be compared with values from clock_.
double seconds_since_epoch(std::filesystem::file_time_type time) {
  const auto system_time = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration<double>(system_time.time_since_epoch()).count();
}

void create_parent_folders(const std::filesystem::path& file) {
  // A bare file name has no parent, so nothing is created. create_directories can throw
  // filesystem_error, which the callers catch.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
}

}  // namespace

double ProjectManager::wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ProjectManager::ProjectManager(Clock clock) : clock_(std::move(clock)) { load_recent_projects(); }

std::filesystem::path ProjectManager::recent_projects_file() { return user_data_folder() / kRecentProjectsFileName; }

std::filesystem::path ProjectManager::unsaved_autosave_file() {
  return user_data_folder() / "autosave" / kUnsavedAutosaveFileName;
}

void ProjectManager::write_project_document(const std::filesystem::path& path) const {
  write_file_atomically(path, json_dumps(current_project.to_dict(), JsonLayout::Indented));
}

QIROProject& ProjectManager::new_project() {
  current_project = QIROProject();
  return current_project;
}

bool ProjectManager::save_project(const std::optional<std::string>& filepath) {
  // An explicit empty string falls back to the project's own path: save_project("") on a project
  // at "/p/a.qiro" writes "/p/a.qiro".
  const std::optional<std::string> target = has_text(filepath) ? filepath : current_project.filepath;
  if (!has_text(target)) return false;
  try {
    const std::filesystem::path path(*target);
    create_parent_folders(path);
    write_project_document(path);
    // These updates come only after the write succeeded, so a failed write leaves the path and the
    // modified flag as they were.
    current_project.filepath = *target;
    current_project.modified = false;
    delete_autosave(*target);
    add_recent_project(*target);
    logger().info("Project saved: {}", *target);
    return true;
  } catch (const std::exception& e) {
    logger().exception("Error saving project: {}", e.what());
    return false;
  }
}

bool ProjectManager::load_project(const std::string& filepath) {
  std::optional<QIROProject> loaded = read_project(filepath);
  if (!loaded) return false;
  adopt_project(std::move(*loaded));
  return true;
}

std::optional<QIROProject> ProjectManager::read_project(const std::string& filepath, std::string* why) const {
  // The reason is stored only when the caller passed somewhere to put it.
  const auto fail = [why](std::string reason) -> std::optional<QIROProject> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  if (!path_exists(filepath)) {
    logger().error("Project file not found: {}", filepath);
    return fail(reason::of_error_number(ENOENT));
  }
  std::string text;
  try {
    text = read_file(filepath);
  } catch (const std::exception& e) {
    logger().exception("Error loading project: {}", e.what());
    return fail(reason::of_exception(e));
  }
  try {
    // Whitespace-only text becomes a parse error with its offset at the end, so it is classified
    // below. It has no '{', so it reads as not JSON rather than cut short.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw JsonParseError("Expecting value", text.size());
    QIROProject loaded;
    loaded.from_dict(json_loads(text));
    loaded.filepath = filepath;
    return loaded;
  } catch (const JsonParseError& e) {
    logger().exception("Error loading project: {}", e.what());
    if (text.empty()) return fail(reason::file_is_empty());
    // A document that stops in the middle was cut short (a full disk, a copy
    // that did not finish); anything else is not a project document at all.
    if (e.offset() >= text.size() && text.find('{') != std::string::npos) return fail(reason::file_is_cut_short());
    // For example, "{\"name\": " fails at its end and contains '{', so it is cut short. "hello"
    // fails at its start, so it is not JSON.
    return fail(reason::not_a_file_of_kind("JSON"));
  } catch (const std::exception& e) {
    logger().exception("Error loading project: {}", e.what());
    // Any other error, such as one thrown by from_dict, passes its own message on as the reason.
    return fail(e.what());
  }
}

void ProjectManager::adopt_project(QIROProject project, bool remember) {
  // The path is copied before the move, because `project` is moved from on the next line.
  const std::string path = project.filepath.value_or("");
  current_project = std::move(project);
  // A project without a path is neither remembered nor logged.
  if (path.empty()) return;
  if (remember) add_recent_project(path);
  logger().info("Project loaded: {}", path);
}

bool ProjectManager::save_as_project(const std::string& filepath) {
  const std::optional<std::string> previous_path = current_project.filepath;
  current_project.filepath = filepath;
  const bool saved = save_project(filepath);
  if (!saved) {
    // save_project failed, so the path set above is undone and the project keeps its old place.
    current_project.filepath = previous_path;
    return false;
  }
  // With the same path as before, save_project has already removed the autosave, so only a changed
  // or missing previous path needs cleanup here.
  if (!has_text(previous_path)) {
    remove_autosave_file(unsaved_autosave_file());
  } else if (*previous_path != filepath) {
    remove_autosave_file(autosave_path_for(*previous_path));
  }
  return true;
}

void ProjectManager::add_recent_project(const std::string& filepath_ref) {
  // A copy: the argument may be an element of the list.
  const std::string filepath = filepath_ref;  // NOLINT(performance-unnecessary-copy-initialization)
  // Erasing first keeps each path only once: adding b to [a, b, c] gives [b, a, c]. The list is
  // then cut to max_recent.
  std::erase(recent_projects, filepath);
  recent_projects.insert(recent_projects.begin(), filepath);
  if (recent_projects.size() > max_recent) recent_projects.resize(max_recent);
  save_recent_projects();
}

void ProjectManager::remove_recent_project(const std::string& filepath_ref) {
  // A copy: the argument may be an element of the list.
  const std::string filepath = filepath_ref;  // NOLINT(performance-unnecessary-copy-initialization)
  std::erase(recent_projects, filepath);
  save_recent_projects();
}

void ProjectManager::clear_recent_projects() {
  recent_projects.clear();
  save_recent_projects();
}

std::vector<std::string> ProjectManager::get_recent_projects() {
  const std::size_t count_before = recent_projects.size();
  // Checks every entry on disk at each call, and rewrites the file only when something was
  // dropped.
  std::erase_if(recent_projects, [](const std::string& path) { return !path_exists(path); });
  if (recent_projects.size() != count_before) save_recent_projects();
  return recent_projects;
}

void ProjectManager::load_recent_projects() {
  const std::filesystem::path file = recent_projects_file();
  if (!path_exists(file)) return;
  try {
    recent_projects = read_recent_list(read_file(file));
  } catch (const std::exception& e) {
    // A read or parse failure leaves an empty list, never a partly read one.
    recent_projects.clear();
    logger().warning("Error loading recent projects: {}", e.what());
  }
}

void ProjectManager::save_recent_projects() {
  try {
    // Only the per-user folder itself is created: a missing home is an error.
    std::filesystem::create_directory(user_data_folder());
    write_file_atomically(recent_projects_file(), write_recent_list(recent_projects));
  } catch (const std::exception& e) {
    logger().warning("Error saving recent projects: {}", e.what());
  }
}

std::string ProjectManager::get_project_name() const {
  // For example, a project at "/p/mix.qiroproject" is named "mix", whatever its stored name.
  if (has_text(current_project.filepath)) return stem_of(file_name_of(*current_project.filepath));
  return current_project.name;
}

std::string ProjectManager::autosave_path_for(const std::string& project_filepath) {
  // Splits on '/' only, and keeps the folder part as it is. For example, "/p/mix.qiroproject"
  // gives "/p/mix.qiroproject.autosave".
  const auto slash = project_filepath.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  return project_filepath.substr(0, name_start) + stem_of(std::string_view(project_filepath).substr(name_start)) +
         kAutosaveSuffix;
}

std::string ProjectManager::get_autosave_path() {
  if (has_text(current_project.filepath)) return autosave_path_for(*current_project.filepath);
  const std::filesystem::path file = unsaved_autosave_file();
  // Can throw; delete_autosave and autosave_project catch it.
  std::filesystem::create_directories(file.parent_path());
  return file.string();
}

bool ProjectManager::autosave_project() {
  if (!autosave_enabled || !current_project.modified) return false;
  // With last_autosave_time at 0, the first check passes at once. For example, with an interval of
  // 300, a last write at 1000 and a clock of 1200, it skips because 200 < 300.
  if (clock_() - last_autosave_time < autosave_interval_seconds) return false;
  try {
    const std::string path = get_autosave_path();
    create_parent_folders(path);
    write_project_document(path);
    // Each path is recorded once, however often it is rewritten.
    if (std::find(autosaves_written_.begin(), autosaves_written_.end(), path) == autosaves_written_.end())
      autosaves_written_.push_back(path);
    // The clock is read again after the write, so the interval counts from when the write
    // finished.
    last_autosave_time = clock_();
    logger().info("Autosaved project: {}", path);
    return true;
  } catch (const std::exception& e) {
    logger().warning("Autosave failed: {}", e.what());
    return false;
  }
}

std::optional<std::string> ProjectManager::check_for_autosave_recovery() {
  try {
    const std::filesystem::path file = unsaved_autosave_file();
    if (!std::filesystem::exists(file)) return std::nullopt;
    // A modification time later than the clock gives a negative age, which is still offered for
    // recovery.
    const double age_seconds = clock_() - seconds_since_epoch(std::filesystem::last_write_time(file));
    if (age_seconds < kRecoveryMaxAgeSeconds) return file.string();
  } catch (const std::exception& e) {
    logger().warning("Error checking for autosave: {}", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> ProjectManager::newer_autosave_of(const std::string& project_filepath) const {
  try {
    const std::string autosave = autosave_path_for(project_filepath);
    if (!std::filesystem::exists(autosave) || !std::filesystem::exists(project_filepath)) return std::nullopt;
    // Only strictly newer counts; equal times offer nothing.
    if (std::filesystem::last_write_time(autosave) > std::filesystem::last_write_time(project_filepath))
      return autosave;
  } catch (const std::exception& e) {
    logger().warning("Error checking for autosave: {}", e.what());
  }
  return std::nullopt;
}

void ProjectManager::remove_autosave_file(const std::filesystem::path& path) {
  try {
    if (std::filesystem::exists(path)) {
      std::filesystem::remove(path);
      logger().debug("Deleted autosave: {}", path.string());
    }
  } catch (const std::exception& e) {
    logger().warning("Error deleting autosave: {}", e.what());
  }
}

void ProjectManager::delete_autosave(const std::optional<std::string>& project_filepath) {
  try {
    // The try here catches a throw from get_autosave_path creating its folder, which
    // remove_autosave_file's own catch would not reach.
    remove_autosave_file(has_text(project_filepath) ? autosave_path_for(*project_filepath) : get_autosave_path());
  } catch (const std::exception& e) {
    logger().warning("Error deleting autosave: {}", e.what());
  }
}

void ProjectManager::delete_autosaves_of_this_run() {
  // remove_autosave_file logs its own failures, so the list is cleared even when a delete fails.
  for (const std::string& path : autosaves_written_) remove_autosave_file(path);
  autosaves_written_.clear();
}

}  // namespace qiro
