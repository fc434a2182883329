#include "core/project_manager.h"

#include <algorithm>
#include <chrono>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "core/documents/recent_list.h"

namespace qiro {

namespace {

Logger& logger() {
  static Logger& instance = get_logger("core.project_manager");
  return instance;
}

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

double seconds_since_epoch(std::filesystem::file_time_type time) {
  const auto system_time = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration<double>(system_time.time_since_epoch()).count();
}

void create_parent_folders(const std::filesystem::path& file) {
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
  const std::optional<std::string> target = has_text(filepath) ? filepath : current_project.filepath;
  if (!has_text(target)) return false;
  try {
    const std::filesystem::path path(*target);
    create_parent_folders(path);
    write_project_document(path);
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
  if (!path_exists(filepath)) {
    logger().error("Project file not found: {}", filepath);
    return false;
  }
  try {
    QIROProject loaded;
    loaded.from_dict(json_loads(read_file(filepath)));
    loaded.filepath = filepath;
    current_project = std::move(loaded);
  } catch (const std::exception& e) {
    logger().exception("Error loading project: {}", e.what());
    return false;
  }
  add_recent_project(filepath);
  logger().info("Project loaded: {}", filepath);
  return true;
}

bool ProjectManager::save_as_project(const std::string& filepath) {
  const std::optional<std::string> previous_path = current_project.filepath;
  current_project.filepath = filepath;
  const bool saved = save_project(filepath);
  if (!saved) current_project.filepath = previous_path;
  return saved;
}

void ProjectManager::add_recent_project(const std::string& filepath_ref) {
  // A copy: the argument may be an element of the list.
  const std::string filepath = filepath_ref;  // NOLINT(performance-unnecessary-copy-initialization)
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
  if (has_text(current_project.filepath)) return stem_of(file_name_of(*current_project.filepath));
  return current_project.name;
}

std::string ProjectManager::autosave_path_for(const std::string& project_filepath) {
  const auto slash = project_filepath.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  return project_filepath.substr(0, name_start) + stem_of(std::string_view(project_filepath).substr(name_start)) +
         kAutosaveSuffix;
}

std::string ProjectManager::get_autosave_path() {
  if (has_text(current_project.filepath)) return autosave_path_for(*current_project.filepath);
  const std::filesystem::path file = unsaved_autosave_file();
  std::filesystem::create_directories(file.parent_path());
  return file.string();
}

bool ProjectManager::autosave_project() {
  if (!autosave_enabled || !current_project.modified) return false;
  if (clock_() - last_autosave_time < autosave_interval_seconds) return false;
  try {
    const std::string path = get_autosave_path();
    create_parent_folders(path);
    write_project_document(path);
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
    const double age_seconds = clock_() - seconds_since_epoch(std::filesystem::last_write_time(file));
    if (age_seconds < kRecoveryMaxAgeSeconds) return file.string();
  } catch (const std::exception& e) {
    logger().warning("Error checking for autosave: {}", e.what());
  }
  return std::nullopt;
}

void ProjectManager::delete_autosave(const std::optional<std::string>& project_filepath) {
  try {
    const std::string path = has_text(project_filepath) ? autosave_path_for(*project_filepath) : get_autosave_path();
    if (std::filesystem::exists(path)) {
      std::filesystem::remove(path);
      logger().debug("Deleted autosave: {}", path);
    }
  } catch (const std::exception& e) {
    logger().warning("Error deleting autosave: {}", e.what());
  }
}

}  // namespace qiro
