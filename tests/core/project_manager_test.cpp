/*
 * Tests that ProjectManager saves and loads project documents, keeps a recent-projects list in a
 * JSON file, autosaves on a timer and offers autosaves for recovery. Each test runs against a
 * temporary home folder, so the manager's data folder, recent file and unsaved autosave all land
 * inside it. The manager reads time from the fixture's now_ through a lambda, which lets tests
 * step the clock without waiting. FileFaultInjector makes opens, reads, writes or renames fail
 * while it is alive, and the failure tests check that the files already on disk, the recent list
 * and the modified flag stay as they were.
 */
#include "core/project_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "support/temp_dir.h"

namespace qiro {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing::read_bytes;
using testing::write_bytes;

// Seconds since the epoch at which the fake clock starts; autosave times and the age of recovery
// files are measured from here.
constexpr double kStartTime = 1'700'000'000.0;

// 100,000 nested arrays: far deeper than the JSON reader's nesting limit.
const std::string kDeepNesting = std::string(100'000, '[') + std::string(100'000, ']');

// Each test gets a fresh temporary home and log capture, so the files and log lines of one test
// never reach another.
class ProjectManagerTest : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }
  fs::path data_folder() const { return home() / ".qiro_studio"; }
  fs::path recent_file() const { return data_folder() / "recent_projects.json"; }
  // Where the manager autosaves a project that has no file path yet; tests put files here to see
  // which autosaves the manager removes and which it keeps.
  fs::path unsaved_autosave() const { return data_folder() / "autosave" / "unsaved_project.qiroproject.autosave"; }

  // The clock lambda captures this, so each call returns the current now_ and a manager must not
  // outlive its fixture. The manager reads the recent file when it is built, which is why several
  // tests write that file first.
  ProjectManager make_manager() {
    return ProjectManager([this] { return now_; });
  }

  // A project file on disk with one source, as the program writes it.
  std::string write_project_file(const fs::path& path, const std::string& source_name) {
    QIROProject project;
    project.add_source("id-" + source_name, source_name, "/audio/" + source_name + ".wav", {1.0, 0.0, 2.0});
    // Returns the exact bytes written, so tests can show later that a failed save or a load left
    // the file unchanged.
    std::string bytes = json_dumps(project.to_dict(), JsonLayout::Indented);
    fs::create_directories(path.parent_path());
    write_bytes(path, bytes);
    return bytes;
  }

  // Reads the recent-projects file back as the list of path texts it stores, in file order.
  static std::vector<std::string> recent_file_content(const fs::path& file) {
    const Value document = json_loads(read_bytes(file));
    std::vector<std::string> paths;
    for (const Value& item : document.as_list()) paths.push_back(item.as_text());
    return paths;
  }

  // File names are sorted so the comparison does not depend on directory order; tests use this to
  // show no temporary file is left beside the target.
  static std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    return files;
  }

  // Fractional seconds are dropped; recovery tests use this to give an autosave a known age
  // against now_.
  static void set_modification_time(const fs::path& file, double seconds_since_epoch) {
    const auto sys_time = std::chrono::sys_time<std::chrono::seconds>(
        std::chrono::seconds(static_cast<std::int64_t>(seconds_since_epoch)));
    fs::last_write_time(file, std::chrono::file_clock::from_sys(sys_time));
  }

  testing::ScopedTempHome home_;
  // Records log lines so tests can check the level and message text the manager logged.
  log::ScopedLogCapture logs_;
  double now_ = kStartTime;
};

// add_source leaves the project modified, and with no file path, neither the call without
// arguments nor the empty path writes anything. The data folder not existing shows nothing reached
// the recent list either.
TEST_F(ProjectManagerTest, SaveWithoutAnyPathReturnsFalseAndWritesNothing) {
  ProjectManager manager = make_manager();
  manager.current_project.add_source("a", "a", "/a.wav");
  EXPECT_FALSE(manager.save_project());
  EXPECT_FALSE(manager.save_project(""));
  EXPECT_FALSE(fs::exists(data_folder()));
  EXPECT_TRUE(manager.is_project_modified());
}

TEST_F(ProjectManagerTest, SaveCreatesFoldersWritesTheDocumentAndUpdatesState) {
  ProjectManager manager = make_manager();
  // The music/new folders do not exist yet; the save has to create them.
  const std::string path = (home() / "music" / "new" / "song.qiroproject").string();
  fs::create_directories(unsaved_autosave().parent_path());
  write_bytes(unsaved_autosave(), "unsaved autosave");

  manager.current_project.add_source("s1", "Kick", "/a/kick.wav");
  ASSERT_TRUE(manager.save_project(path));

  EXPECT_EQ(read_bytes(path), json_dumps(manager.current_project.to_dict(), JsonLayout::Indented));
  EXPECT_EQ(manager.current_project.filepath, path);
  EXPECT_FALSE(manager.is_project_modified());
  // The project name is the file name without its .qiroproject extension.
  EXPECT_EQ(manager.get_project_name(), "song");
  EXPECT_EQ(manager.recent_projects, std::vector<std::string>{path});
  EXPECT_EQ(recent_file_content(recent_file()), std::vector<std::string>{path});
  EXPECT_TRUE(logs_.contains(Level::Info, "Project saved: " + path));
  // Only the autosave beside the saved path is removed; the unsaved one stays.
  EXPECT_EQ(read_bytes(unsaved_autosave()), "unsaved autosave");
}

TEST_F(ProjectManagerTest, SaveDeletesTheAutosaveBesideThePath) {
  ProjectManager manager = make_manager();
  const fs::path path = home() / "song.qiroproject";
  write_bytes(home() / "song.qiroproject.autosave", "autosave");
  ASSERT_TRUE(manager.save_project(path.string()));
  EXPECT_FALSE(fs::exists(home() / "song.qiroproject.autosave"));

  // A second save without a path goes to the project's own path.
  manager.mark_modified();
  ASSERT_TRUE(manager.save_project());
  EXPECT_FALSE(manager.is_project_modified());
}

TEST_F(ProjectManagerTest, LoadMakesTheFileCurrentAndEntersTheRecentList) {
  const fs::path path = home() / "songs" / "demo.qiroproject";
  const std::string bytes = write_project_file(path, "Pad");
  ProjectManager manager = make_manager();
  // Set before loading so the test can show a load clears the modified flag.
  manager.mark_modified();

  ASSERT_TRUE(manager.load_project(path.string()));
  ASSERT_EQ(manager.current_project.sources.size(), 1u);
  EXPECT_EQ(manager.current_project.sources[0].name, "Pad");
  EXPECT_EQ(manager.current_project.filepath, path.string());
  EXPECT_FALSE(manager.is_project_modified());
  EXPECT_EQ(manager.get_project_name(), "demo");
  EXPECT_EQ(manager.recent_projects, std::vector<std::string>{path.string()});
  EXPECT_TRUE(logs_.contains(Level::Info, "Project loaded: " + path.string()));
  // The file's bytes are unchanged, so loading does not rewrite the file it reads.
  EXPECT_EQ(read_bytes(path), bytes);
}

// A NaN written by an older program loads repaired; the user can see why
// the freshly opened project counts as modified.
TEST_F(ProjectManagerTest, LoadRepairsANonFinitePositionAndLeavesTheProjectModified) {
  const fs::path path = home() / "songs" / "nan.qiroproject";
  fs::create_directories(path.parent_path());
  write_bytes(path, R"({"sources": [{"id": "s", "name": "Pad", "filepath": "/p.wav", "position": [NaN, 0.0, 1.0],
                        "volume": 1.0, "muted": false}]})");
  ProjectManager manager = make_manager();
  ASSERT_TRUE(manager.load_project(path.string()));
  EXPECT_EQ(manager.current_project.sources[0].position, ProjectPosition{});
  EXPECT_TRUE(manager.is_project_modified());
  // Each repair pairs the source's name with the member that was reset, here the position of
  // "Pad".
  EXPECT_EQ(manager.current_project.load_repairs, (std::vector<ProjectRepair>{{"Pad", "position"}}));
  EXPECT_TRUE(logs_.contains(Level::Warning,
                             "Project source 'Pad' has a non-finite position [nan, 0.0, 1.0]; it loads as [0, 0, 0]"));
}

TEST_F(ProjectManagerTest, LoadOfAMissingFileLogsNotFound) {
  ProjectManager manager = make_manager();
  const std::string path = (home() / "nothing.qiroproject").string();
  EXPECT_FALSE(manager.load_project(path));
  EXPECT_TRUE(logs_.contains(Level::Error, "Project file not found: " + path));
  // A failed load adds nothing to the recent list.
  EXPECT_TRUE(manager.recent_projects.empty());
}

struct BadProjectFile {
  const char* label;
  const char* content;  // nullptr: the path is a folder
  // True when the file exists but reads of it are made to fail through FileFaultInjector.
  bool unreadable;
};

class ProjectManagerBadLoad : public ProjectManagerTest, public ::testing::WithParamInterface<BadProjectFile> {};

// A valid project is loaded and marked modified first. A bad load must then leave its sources,
// path, modified flag, recent list and recent-file bytes exactly as they were.
TEST_P(ProjectManagerBadLoad, LeavesProjectAndRecentListAsTheyWere) {
  const BadProjectFile& c = GetParam();
  const fs::path current_path = home() / "current.qiroproject";
  write_project_file(current_path, "Current");
  ProjectManager manager = make_manager();
  ASSERT_TRUE(manager.load_project(current_path.string()));
  manager.mark_modified();
  const QIROProject before = manager.current_project;
  const std::string recent_bytes = read_bytes(recent_file());

  const fs::path bad_path = home() / "bad.qiroproject";
  if (c.content)
    write_bytes(bad_path, c.content);
  else
    fs::create_directory(bad_path);
  std::optional<FileFaultInjector> unreadable;
  // Kept in an optional so the injector exists only for the unreadable case and lasts until the
  // test ends, across the load.
  if (c.unreadable) unreadable.emplace(FileFaultInjector::Plan{.fail_read = true});

  EXPECT_FALSE(manager.load_project(bad_path.string()));
  EXPECT_TRUE(logs_.contains(Level::Error, "Error loading project: ")) << c.label;
  EXPECT_EQ(manager.current_project.sources, before.sources);
  EXPECT_EQ(manager.current_project.filepath, before.filepath);
  EXPECT_TRUE(manager.is_project_modified());
  EXPECT_EQ(manager.recent_projects, std::vector<std::string>{current_path.string()});
  EXPECT_EQ(read_bytes(recent_file()), recent_bytes);
}

// These cover parse failures, a top-level value that isn't an object, a source missing "muted", a
// settings object without a member the reader requires, a text member given as an array, an empty
// file, nesting past the reader's limit, a folder in place of a file, and a read that fails.
INSTANTIATE_TEST_SUITE_P(
    Files, ProjectManagerBadLoad,
    ::testing::Values(
        BadProjectFile{"invalid_json", "{\"name\": ", false}, BadProjectFile{"top_level_array", "[1, 2]", false},
        BadProjectFile{
            "source_missing_member",
            R"({"sources": [{"id": "a", "name": "a", "filepath": "", "position": [0, 0, 0], "volume": 1.0}]})", false},
        BadProjectFile{"settings_missing_member",
                       R"({"settings": {"sample_rate": 48000, "master_volume": 0.8, "export_order": 3}})", false},
        BadProjectFile{"wrong_kind", R"({"name": ["x"]})", false}, BadProjectFile{"empty_file", "", false},
        BadProjectFile{"nested_too_deep", kDeepNesting.c_str(), false}, BadProjectFile{"folder", nullptr, false},
        BadProjectFile{"unreadable", "{}", true}),
    [](const ::testing::TestParamInfo<BadProjectFile>& info) { return std::string(info.param.label); });

struct WriteFault {
  const char* label;
  FileFaultInjector::Plan plan;
};

class ProjectManagerFailedSave : public ProjectManagerTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(ProjectManagerFailedSave, KeepsTheOldFileAndLeavesNoTemporaryFile) {
  const fs::path folder = home() / "projects";
  const fs::path path = folder / "song.qiroproject";
  // The target already holds a valid project, so any damage from a failed save would show in its
  // bytes.
  const std::string old_bytes = write_project_file(path, "Old");
  ProjectManager manager = make_manager();
  manager.current_project.add_source("n", "New", "/new.wav");
  manager.current_project.filepath = path.string();

  bool saved = true;
  {
    FileFaultInjector fault(GetParam().plan);
    saved = manager.save_project();
  }
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_bytes(path), old_bytes);
  // Only the project file is in the folder, so a temporary file written before the failure has
  // been removed.
  EXPECT_EQ(files_in(folder), std::vector<fs::path>{"song.qiroproject"});
  EXPECT_TRUE(manager.is_project_modified());
  EXPECT_TRUE(manager.recent_projects.empty());
  // A failed save never touches the recent list, so its file is not even created.
  EXPECT_FALSE(fs::exists(recent_file()));
  EXPECT_TRUE(logs_.contains(Level::Error, "Error saving project: "));
}

// The three plans fail before anything is written, partway through the document after 40 bytes,
// and at the rename that would replace the old file with the new one.
INSTANTIATE_TEST_SUITE_P(Faults, ProjectManagerFailedSave,
                         ::testing::Values(WriteFault{"at_open", {.fail_open = true}},
                                           WriteFault{"midway", {.fail_after_bytes = 40}},
                                           WriteFault{"at_rename", {.fail_rename = true}}),
                         [](const ::testing::TestParamInfo<WriteFault>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ProjectManagerTest, SaveAsKeepsTheOldPathWhenTheSaveFails) {
  ProjectManager manager = make_manager();
  const std::string first = (home() / "first.qiroproject").string();
  ASSERT_TRUE(manager.save_as_project(first));
  EXPECT_EQ(manager.current_project.filepath, first);

  const std::string second = (home() / "second.qiroproject").string();
  {
    FileFaultInjector fault({.fail_rename = true});
    EXPECT_FALSE(manager.save_as_project(second));
  }
  // A failed save-as keeps the path it had and creates no file at the new one.
  EXPECT_EQ(manager.current_project.filepath, first);
  EXPECT_FALSE(fs::exists(second));

  ASSERT_TRUE(manager.save_as_project(second));
  EXPECT_EQ(manager.current_project.filepath, second);
  // The newest successful save heads the list, with the earlier path after it.
  EXPECT_EQ(manager.recent_projects, (std::vector<std::string>{second, first}));
}

TEST_F(ProjectManagerTest, RecentListMovesToTheHeadDropsDuplicatesAndKeepsTen) {
  ProjectManager manager = make_manager();
  // Eleven adds against a limit of ten: /p/1 drops off the end and the newest comes first.
  for (int i = 1; i <= 11; ++i) manager.add_recent_project("/p/" + std::to_string(i));
  ASSERT_EQ(manager.recent_projects.size(), 10u);
  EXPECT_EQ(manager.recent_projects.front(), "/p/11");
  EXPECT_EQ(manager.recent_projects.back(), "/p/2");

  // Adding a path already in the list moves it to the head rather than adding a second copy; the
  // length stays 10.
  manager.add_recent_project("/p/5");
  EXPECT_EQ(manager.recent_projects.size(), 10u);
  EXPECT_EQ(manager.recent_projects[0], "/p/5");
  EXPECT_EQ(std::count(manager.recent_projects.begin(), manager.recent_projects.end(), "/p/5"), 1);
  EXPECT_EQ(manager.recent_projects[1], "/p/11");

  // After the last step the list reads 5, 11, 10, 9, …, so index 3 is "/p/9". The argument here is
  // an entry of the very list being reordered.
  manager.add_recent_project(manager.recent_projects[3]);
  EXPECT_EQ(manager.recent_projects[0], "/p/9");
  EXPECT_EQ(manager.recent_projects.size(), 10u);

  EXPECT_EQ(recent_file_content(recent_file()), manager.recent_projects);
  // Every add writes the file, and a new manager reading that file gets the same list.
  EXPECT_EQ(make_manager().recent_projects, manager.recent_projects);
}

TEST_F(ProjectManagerTest, RecentListFileIsIndentedAscii) {
  ProjectManager manager = make_manager();
  manager.add_recent_project("/b.qiroproject");
  manager.add_recent_project("/caf\u00e9.qiroproject");
  EXPECT_EQ(read_bytes(recent_file()), "[\n  \"/caf\\u00e9.qiroproject\",\n  \"/b.qiroproject\"\n]");
  manager.clear_recent_projects();
  EXPECT_EQ(read_bytes(recent_file()), "[]");
}

TEST_F(ProjectManagerTest, RecentListDropsVanishedFilesAndSavesTheShorterList) {
  const fs::path kept = home() / "kept.qiroproject";
  const fs::path gone = home() / "gone.qiroproject";
  write_project_file(kept, "k");
  write_project_file(gone, "g");
  ProjectManager manager = make_manager();
  manager.add_recent_project(kept.string());
  manager.add_recent_project(gone.string());
  fs::remove(gone);

  // get_recent_projects drops paths whose files no longer exist and writes the shorter list back
  // to disk.
  EXPECT_EQ(manager.get_recent_projects(), std::vector<std::string>{kept.string()});
  EXPECT_EQ(recent_file_content(recent_file()), std::vector<std::string>{kept.string()});
}

TEST_F(ProjectManagerTest, RemoveRecentProjectSavesTheList) {
  ProjectManager manager = make_manager();
  manager.add_recent_project("/a");
  manager.add_recent_project("/b");
  // Removes "/b", the entry at the head.
  manager.remove_recent_project(manager.recent_projects[0]);
  EXPECT_EQ(manager.recent_projects, std::vector<std::string>{"/a"});
  EXPECT_EQ(recent_file_content(recent_file()), std::vector<std::string>{"/a"});
}

struct RecentFileCase {
  const char* label;
  const char* content;
  std::vector<std::string> expected;
  // Only contents that fail to parse, or files that cannot be read, log the warning. Well-formed
  // JSON of the wrong shape yields an empty list without one.
  bool logs_warning;
};

class ProjectManagerRecentFile : public ProjectManagerTest, public ::testing::WithParamInterface<RecentFileCase> {};

TEST_P(ProjectManagerRecentFile, ReadsOnlyAnArrayOfTexts) {
  const RecentFileCase& c = GetParam();
  // The file has to be written before the manager is built, because the manager reads it in its
  // constructor.
  fs::create_directories(data_folder());
  write_bytes(recent_file(), c.content);
  ProjectManager manager = make_manager();
  EXPECT_EQ(manager.recent_projects, c.expected);
  EXPECT_EQ(logs_.contains(Level::Warning, "Error loading recent projects: "), c.logs_warning);
}

INSTANTIATE_TEST_SUITE_P(Contents, ProjectManagerRecentFile,
                         ::testing::Values(RecentFileCase{"texts", R"(["/a", "/b"])", {"/a", "/b"}, false},
                                           RecentFileCase{"object", R"({"a": 1})", {}, false},
                                           RecentFileCase{"mixed_array", R"(["/a", 3])", {}, false},
                                           RecentFileCase{"invalid_json", "[\"/a\",", {}, true},
                                           RecentFileCase{"nested_too_deep", kDeepNesting.c_str(), {}, true},
                                           RecentFileCase{"empty_file", "", {}, true}),
                         [](const ::testing::TestParamInfo<RecentFileCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(ProjectManagerTest, UnreadableRecentFileLogsAWarning) {
  fs::create_directories(data_folder());
  write_bytes(recent_file(), R"(["/a"])");
  // The injector stays alive through construction, so the read done by the constructor fails.
  FileFaultInjector fault({.fail_read = true});
  ProjectManager manager = make_manager();
  EXPECT_TRUE(manager.recent_projects.empty());
  EXPECT_TRUE(logs_.contains(Level::Warning, "Error loading recent projects: "));
}

class ProjectManagerFailedRecentListSave : public ProjectManagerTest,
                                           public ::testing::WithParamInterface<WriteFault> {};

TEST_P(ProjectManagerFailedRecentListSave, KeepsTheOldFile) {
  ProjectManager manager = make_manager();
  manager.add_recent_project("/a");
  // The file as it stood after the last successful write, which a failed write must leave
  // untouched.
  const std::string before = read_bytes(recent_file());
  {
    FileFaultInjector fault(GetParam().plan);
    manager.add_recent_project("/b");
  }
  EXPECT_EQ(read_bytes(recent_file()), before);
  // Only the recent file is in the data folder, so no temporary file survived the failure.
  EXPECT_EQ(files_in(data_folder()), std::vector<fs::path>{"recent_projects.json"});
  EXPECT_TRUE(logs_.contains(Level::Warning, "Error saving recent projects: "));
  // The list itself goes on; the next save that succeeds writes it.
  EXPECT_EQ(manager.recent_projects, (std::vector<std::string>{"/b", "/a"}));
  manager.add_recent_project("/c");
  EXPECT_EQ(recent_file_content(recent_file()), (std::vector<std::string>{"/c", "/b", "/a"}));
}

// "midway" fails after 3 bytes, which lands partway through the list's JSON text.
INSTANTIATE_TEST_SUITE_P(Faults, ProjectManagerFailedRecentListSave,
                         ::testing::Values(WriteFault{"at_open", {.fail_open = true}},
                                           WriteFault{"midway", {.fail_after_bytes = 3}},
                                           WriteFault{"at_rename", {.fail_rename = true}}),
                         [](const ::testing::TestParamInfo<WriteFault>& info) {
                           return std::string(info.param.label);
                         });

// A hand-edited project whose path is Latin-1 (not UTF-8) keeps that path
// through any number of saves and loads.
TEST_F(ProjectManagerTest, BytesThatAreNotUtf8SurviveSaveAndReload) {
  const fs::path path = home() / "latin1.qiroproject";
  const std::string latin1_path =
      "/music/caf\xE9 \xFC"
      "ber.wav";
  write_bytes(path, std::string(R"({"sources": [{"id": "a", "name": "caf)") + "\xE9" + R"(", "filepath": ")" +
                        latin1_path + R"(", "position": [0, 0, 0], "volume": 1.0, "muted": false}]})");
  ProjectManager manager = make_manager();
  ASSERT_TRUE(manager.load_project(path.string()));
  ASSERT_EQ(manager.current_project.sources.at(0).filepath, latin1_path);
  for (int save = 0; save < 3; ++save) {
    ASSERT_TRUE(manager.save_project());
    EXPECT_NE(read_bytes(path).find(R"("filepath": "/music/caf\udce9 \udcfcber.wav")"), std::string::npos);
    ASSERT_TRUE(manager.load_project(path.string()));
    EXPECT_EQ(manager.current_project.sources.at(0).filepath, latin1_path) << "after save " << save + 1;
    // Names are read and written the same way as file paths.
    EXPECT_EQ(manager.current_project.sources.at(0).name, "caf\xE9");
  }
}

TEST_F(ProjectManagerTest, AutosaveWritesWhenModifiedAndAtMostOncePerInterval) {
  ProjectManager manager = make_manager();
  EXPECT_FALSE(manager.autosave_project());  // not modified
  EXPECT_FALSE(fs::exists(unsaved_autosave()));

  manager.current_project.add_source("a", "a", "/a.wav");
  // The first autosave of a run writes at once, without waiting for an interval to pass.
  ASSERT_TRUE(manager.autosave_project());  // first write of the run at once
  EXPECT_EQ(read_bytes(unsaved_autosave()), json_dumps(manager.current_project.to_dict(), JsonLayout::Indented));
  // The time of the last autosave comes from the injected clock.
  EXPECT_EQ(manager.last_autosave_time, kStartTime);
  // An autosave is not a save, so the project stays modified.
  EXPECT_TRUE(manager.is_project_modified());
  EXPECT_TRUE(logs_.contains(Level::Info, "Autosaved project: " + unsaved_autosave().string()));

  // The interval is 300 seconds with the boundary inclusive: 299 seconds after the last write is
  // refused, and 300 is accepted.
  now_ = kStartTime + 299;
  EXPECT_FALSE(manager.autosave_project());
  now_ = kStartTime + 300;
  EXPECT_TRUE(manager.autosave_project());

  now_ += 1000;
  manager.autosave_enabled = false;
  // With autosave disabled, nothing is written no matter how much time has passed.
  EXPECT_FALSE(manager.autosave_project());
}

TEST_F(ProjectManagerTest, AutosaveOfASavedProjectGoesBesideItsFile) {
  ProjectManager manager = make_manager();
  const fs::path path = home() / "work" / "song.qiroproject";
  ASSERT_TRUE(manager.save_project(path.string()));
  manager.mark_modified();
  ASSERT_TRUE(manager.autosave_project());
  // A project with a path autosaves beside its file, and not to the unsaved location.
  EXPECT_TRUE(fs::exists(home() / "work" / "song.qiroproject.autosave"));
  EXPECT_FALSE(fs::exists(unsaved_autosave()));

  // With no argument, delete_autosave removes the autosave of the current project's path.
  manager.delete_autosave();
  EXPECT_FALSE(fs::exists(home() / "work" / "song.qiroproject.autosave"));
}

TEST_F(ProjectManagerTest, FailedAutosaveLogsAndRetriesAtTheNextTick) {
  ProjectManager manager = make_manager();
  manager.mark_modified();
  {
    FileFaultInjector fault({.fail_after_bytes = 10});
    EXPECT_FALSE(manager.autosave_project());
  }
  EXPECT_TRUE(logs_.contains(Level::Warning, "Autosave failed: "));
  // A failed autosave does not record a time, so the next call writes without waiting out the
  // interval.
  EXPECT_EQ(manager.last_autosave_time, 0.0);
  // The autosave folder is empty, so the partial write left no file behind.
  EXPECT_EQ(files_in(unsaved_autosave().parent_path()), std::vector<fs::path>{});
  EXPECT_TRUE(manager.autosave_project());
}

TEST_F(ProjectManagerTest, AutosavePaths) {
  // The rule these cases show: a path ending in .qiroproject gets ".autosave" added, and any other
  // path gets ".qiroproject.autosave". Other dots in the name, or a leading dot as in ".hidden",
  // do not count as the extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/music/song.qiroproject", "/music/song.qiroproject.autosave"},
      {"/music/song", "/music/song.qiroproject.autosave"},
      {"/my.music/song.v2.qiroproject", "/my.music/song.v2.qiroproject.autosave"},
      {"/music/.hidden", "/music/.hidden.qiroproject.autosave"},
      {"song.qiroproject", "song.qiroproject.autosave"},
  };
  for (const auto& [project, autosave] : cases) EXPECT_EQ(ProjectManager::autosave_path_for(project), autosave);

  ProjectManager manager = make_manager();
  // With no project path, the autosave path is the unsaved one, and asking for it creates its
  // folder.
  EXPECT_EQ(manager.get_autosave_path(), unsaved_autosave().string());
  EXPECT_TRUE(fs::is_directory(unsaved_autosave().parent_path()));
}

TEST_F(ProjectManagerTest, RecoveryOffersOnlyAnUnsavedAutosaveYoungerThanADay) {
  ProjectManager manager = make_manager();
  // With no autosave on disk, there is nothing to offer.
  EXPECT_EQ(manager.check_for_autosave_recovery(), std::nullopt);

  fs::create_directories(unsaved_autosave().parent_path());
  write_bytes(unsaved_autosave(), "{}");
  set_modification_time(unsaved_autosave(), kStartTime);

  // 23 hours after the file's modification time the autosave is still offered; 25 hours after, it
  // is not.
  now_ = kStartTime + 23 * 3600;
  EXPECT_EQ(manager.check_for_autosave_recovery(), unsaved_autosave().string());

  now_ = kStartTime + 25 * 3600;
  EXPECT_EQ(manager.check_for_autosave_recovery(), std::nullopt);
  // An autosave too old to offer stays on disk.
  EXPECT_TRUE(fs::exists(unsaved_autosave()));
}

TEST_F(ProjectManagerTest, RecoveredAutosaveLoadsWithItsOwnPath) {
  // write_project_file creates the autosave folder, so the manager finds a valid project there.
  write_project_file(unsaved_autosave(), "Recovered");
  ProjectManager manager = make_manager();
  const auto offered = manager.check_for_autosave_recovery();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(manager.load_project(*offered));
  // The loaded project keeps the autosave's path as its own.
  EXPECT_EQ(manager.current_project.filepath, unsaved_autosave().string());
  EXPECT_EQ(manager.current_project.sources.at(0).name, "Recovered");
}

TEST_F(ProjectManagerTest, DeleteAutosaveWithoutPathRemovesTheUnsavedAutosave) {
  fs::create_directories(unsaved_autosave().parent_path());
  write_bytes(unsaved_autosave(), "{}");
  // This one is removed only when its project path is passed in.
  write_bytes(home() / "other.qiroproject.autosave", "{}");
  ProjectManager manager = make_manager();
  manager.delete_autosave();
  EXPECT_FALSE(fs::exists(unsaved_autosave()));
  manager.delete_autosave((home() / "other.qiroproject").string());
  EXPECT_FALSE(fs::exists(home() / "other.qiroproject.autosave"));
  manager.delete_autosave((home() / "absent.qiroproject").string());
  // Asking to delete an autosave that does not exist logs no warning.
  EXPECT_FALSE(logs_.contains(Level::Warning, "Error deleting autosave: "));
}

TEST_F(ProjectManagerTest, NewProjectReplacesTheCurrentOneAndKeepsAutosaves) {
  fs::create_directories(unsaved_autosave().parent_path());
  write_bytes(unsaved_autosave(), "{}");
  ProjectManager manager = make_manager();
  manager.current_project.add_source("a", "a", "/a.wav");
  manager.current_project.filepath = "/x/y.qiroproject";
  // new_project hands back the manager's own current_project, and not a copy.
  QIROProject& fresh = manager.new_project();
  EXPECT_EQ(&fresh, &manager.current_project);
  EXPECT_TRUE(fresh.sources.empty());
  // filepath can be tested for presence, and a new project has none.
  EXPECT_FALSE(fresh.filepath);
  EXPECT_FALSE(manager.is_project_modified());
  EXPECT_EQ(manager.get_project_name(), "Untitled Project");
  // Starting a new project leaves the unsaved autosave on disk.
  EXPECT_TRUE(fs::exists(unsaved_autosave()));
}

}  // namespace
}  // namespace qiro
