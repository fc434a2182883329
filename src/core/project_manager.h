#pragma once
// ProjectManager: owns the current project and every project file:
// saving, loading, save-as, the recent-projects list, autosave files and the
// offer of recovery at start-up. It asks the user nothing; the main window
// asks and then calls it. No operation throws: saves and loads report false
// with an ERROR record, the recent list and autosave log warnings and go on.
//
// Files (every one written to a temporary file beside it and renamed over it):
//   ~/.qiro_studio/recent_projects.json      recent list, most recent first
//   ~/.qiro_studio/autosave/unsaved_project.qiroproject.autosave
//                                            autosave of a never-saved project
//   <project path with its last extension replaced by .qiroproject.autosave>
//                                            autosave of a saved project
// The home folder is read from $HOME at each operation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/project.h"

namespace qiro {

class ProjectManager {
 public:
  // Seconds since the Unix epoch; tests inject their own.
  using Clock = std::function<double()>;
  static double wall_clock_seconds();

  static constexpr const char* kRecentProjectsFileName = "recent_projects.json";
  static constexpr const char* kUnsavedAutosaveFileName = "unsaved_project.qiroproject.autosave";
  static constexpr const char* kAutosaveSuffix = ".qiroproject.autosave";
  static constexpr double kRecoveryMaxAgeSeconds = 86400.0;

  // Starts with a new project and the recent list read from its file.
  explicit ProjectManager(Clock clock = &ProjectManager::wall_clock_seconds);

  QIROProject current_project;
  std::vector<std::string> recent_projects;  // most recent first
  std::size_t max_recent = 10;
  bool autosave_enabled = true;
  int autosave_interval_seconds = 300;
  double last_autosave_time = 0.0;  // seconds since the epoch; 0 = never

  // Makes a new, empty project current; autosave files stay.
  QIROProject& new_project();

  // Writes the current project to `filepath`, or to its own path when none
  // (or an empty one) is given; false at once when there is neither.
  // Creates missing folders. On success the project takes the path and is
  // no longer modified, the autosave beside the path goes and the path heads
  // the recent list.
  bool save_project(const std::optional<std::string>& filepath = std::nullopt);
  // Reads a project file; only a complete, valid document replaces the
  // current project (with `filepath` set) and enters the recent list. The
  // project is not modified, unless the reader replaced non-finite members
  // (current_project.load_repairs lists them). On failure nothing changes.
  bool load_project(const std::string& filepath);
  // Reads a project file without making it current (nothing here changes):
  // the project with its `filepath` set, or none, with `why` (when given)
  // saying in the user's words what is wrong with the file ("the file is cut
  // short", "not a JSON file", "source 1: missing member \"muted\"").
  std::optional<QIROProject> read_project(const std::string& filepath, std::string* why = nullptr) const;
  // Makes a read project current and, when `remember`, puts its path at the
  // head of the recent list.
  void adopt_project(QIROProject project, bool remember = true);
  // Saves under a new path; on failure the project keeps its old path. The
  // autosave of the project's previous place (the never-saved project's
  // autosave when it had none) goes too: the work is in the new file.
  bool save_as_project(const std::string& filepath);

  // Moves or inserts the path at the head, keeps max_recent entries, saves.
  void add_recent_project(const std::string& filepath);
  // Removes the path and saves the list.
  void remove_recent_project(const std::string& filepath);
  // Empties the list and saves it.
  void clear_recent_projects();
  // Drops paths whose files are gone (saving the list when any were) and
  // returns the list.
  std::vector<std::string> get_recent_projects();
  // Content that is not an array of texts reads as an empty list.
  void load_recent_projects();
  void save_recent_projects();

  // The project file's name without its last extension, else the project's name.
  std::string get_project_name() const;
  bool is_project_modified() const { return current_project.modified; }
  void mark_modified() { current_project.modified = true; }

  // The autosave path of the current project; for a never-saved project
  // this creates ~/.qiro_studio/autosave first. Throws std::filesystem::filesystem_error.
  std::string get_autosave_path();
  // The autosave file that belongs beside a project file.
  static std::string autosave_path_for(const std::string& project_filepath);
  // Writes the autosave when enabled, modified and the interval has passed
  // since the last write (the first write of a run happens at once).
  // Does not clear `modified`. Returns whether it wrote.
  bool autosave_project();
  // The never-saved project's autosave when it is younger than a day.
  std::optional<std::string> check_for_autosave_recovery();
  // The autosave beside a project file when it was written after the file
  // (unsaved changes of a run that ended without saving them).
  std::optional<std::string> newer_autosave_of(const std::string& project_filepath) const;
  // Deletes the autosave beside `project_filepath`, or the current
  // project's autosave when none is given.
  void delete_autosave(const std::optional<std::string>& project_filepath = std::nullopt);
  // Deletes every autosave this run wrote (a clean quit: the user has
  // answered for the changes, so nothing is left to recover).
  void delete_autosaves_of_this_run();

 private:
  static std::filesystem::path recent_projects_file();
  static std::filesystem::path unsaved_autosave_file();
  void write_project_document(const std::filesystem::path& path) const;
  static void remove_autosave_file(const std::filesystem::path& path);

  Clock clock_;
  std::vector<std::string> autosaves_written_;  // by this run, oldest first
};

}  // namespace qiro
