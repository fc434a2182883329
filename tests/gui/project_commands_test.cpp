/*
 * Tests the project commands of ModularMainWindow: saving and opening, missing audio files, the
 * recent projects menu, unsaved-changes questions, autosave and recovery, and the error boxes each
 * path shows. The fixture builds the window lazily with a scheduler that drops every delayed call,
 * so autosave runs only when a test calls autosave_tick. Each test queues answers on the recording
 * dialog backend (file, yes/no, yes/no/cancel, text) before a command, then checks the recorded
 * requests, the engine and bridge registries, the scene and the files on disk. Helper methods
 * write project and autosave files as an earlier session would have left them.
 */
#include "gui/project_commands.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_engine.h"
#include "core/audio_output.h"
#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/project.h"
#include "core/project_manager.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/modular_main_window.h"
#include "gui/panels/audio_processing_panel.h"
#include "gui/panels/audio_sources_panel.h"
#include "gui/panels/source_properties_panel.h"
#include "gui_test_environment.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

namespace fs = std::filesystem;

// A path that does not exist, passed as the window icon in every window built here.
fs::path missing_icon() { return "/no/such/qiro-icon.png"; }

// How many events of this kind the global state manager has recorded so far. Tests compare it
// before and after a command.
std::size_t count_events(StateEvent kind) { return state_manager().get_event_history(kind, 0.0, 0).size(); }

// "text|shortcut|flags" per entry, "---" for separators.
std::vector<std::string> describe(const QMenu* menu) {
  // One string per menu action: its text, then "|" and its shortcut if one is set, then
  // "|disabled" if it is disabled. For example "p1|Ctrl+1" or "(No recent projects)|disabled".
  std::vector<std::string> out;
  for (const QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      out.push_back("---");
      continue;
    }
    std::string entry = a->text().toStdString();
    if (!a->shortcut().isEmpty()) entry += "|" + a->shortcut().toString().toStdString();
    if (!a->isEnabled()) entry += "|disabled";
    out.push_back(entry);
  }
  return out;
}

class ProjectCommandsTest : public ::testing::Test {
 protected:
  // Each test starts with an empty event history, so event counts are not affected by earlier
  // tests.
  ProjectCommandsTest() { reset_state_manager_for_testing(); }

  // Drops any existing window before building the new one, so the new window reads the home folder
  // as it is now (for example a recent list written by the test).
  void make_window() {
    window.reset();
    window = std::make_unique<ModularMainWindow>(missing_icon());
    // Every delayed call the window schedules is thrown away, so timed work such as autosave never
    // runs unless a test calls it.
    window->set_scheduler([](int, std::function<void()>) {});
  }
  // Builds the window on first use, so a test can write files before the window reads them.
  ModularMainWindow& w() {
    if (!window) make_window();
    return *window;
  }
  ProjectManager& manager() { return *w().project_manager(); }
  QIROProject& project() { return manager().current_project; }

  // One 0.2 s mono file per name, written only the first time. Sources with the same name share
  // the file.
  fs::path audio(const std::string& name) {
    const fs::path path = home.path() / "audio" / (name + ".wav");
    fs::create_directories(path.parent_path());
    if (!fs::exists(path)) testing::write_sine_file(path, 0.2, 1, 48000);
    return path;
  }
  std::string add(const std::string& name, const ScenePosition& position = {0.0, 2.0, 0.0}) {
    // Returns the new source's id, or an empty string if the scene refuses the file.
    return w().scene().add_source(audio(name).string(), name, position).value_or("");
  }
  // A project file written as another session would have saved it.
  fs::path write_project(const std::string& file, const std::vector<ProjectSource>& sources) {
    // Writes the project with the same serialisation and atomic write the program uses, into
    // home/projects.
    QIROProject saved;
    saved.sources = sources;
    const fs::path path = home.path() / "projects" / file;
    fs::create_directories(path.parent_path());
    write_file_atomically(path, json_dumps(saved.to_dict(), JsonLayout::Indented));
    return path;
  }
  ProjectSource source(const std::string& name, const std::string& filepath) {
    // Ids start with "old-" so they never match ids the scene assigns. The position and other
    // settings are fixed so saved values can be compared.
    return {"old-" + name, name, filepath, {Value(1.5), Value(0), Value(-2)}, 0.5, true};
  }
  std::vector<std::string> registry_names() {
    std::vector<std::string> names;
    // Names in the audio engine's order. Each engine id is looked up in the bridge's loaded
    // samples, which the dereference assumes always succeeds.
    const auto samples = w().audio_bridge()->loaded_samples();
    for (const auto& [id, source] : w().audio_engine()->sources())
      names.push_back(samples.get(id)->get("name")->as_text());
    return names;
  }
  std::string title() { return w().windowTitle().toStdString(); }
  std::vector<std::string> registry_ids() {
    std::vector<std::string> ids;
    for (const auto& [id, source] : w().audio_engine()->sources()) ids.push_back(id);
    return ids;
  }
  fs::path write_autosave(const std::vector<ProjectSource>& sources) {
    // The autosave path used for a project that has never been saved.
    const fs::path autosave = home.path() / ".qiro_studio" / "autosave" / "unsaved_project.qiroproject.autosave";
    fs::create_directories(autosave.parent_path());
    QIROProject unsaved;
    unsaved.sources = sources;
    write_file_atomically(autosave, json_dumps(unsaved.to_dict(), JsonLayout::Indented));
    // Dated an hour back, so any rewrite of the file would show as a new modification time.
    fs::last_write_time(autosave, fs::file_time_type::clock::now() - std::chrono::hours(1));
    return autosave;
  }

  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};
  // Built on demand by w(). make_window replaces it.
  std::unique_ptr<ModularMainWindow> window;
};

// Scene edits (position, volume, mute) survive a save, a New and an Open. The sources come back in
// the same order under fresh ids.
TEST_F(ProjectCommandsTest, SaveAsNewOpenRestoresTheSceneUnderNewIds) {
  const std::string kick = add("Kick", {1.0, 0.0, 2.0});
  const std::string pad = add("Pad");
  w().scene().move_source(pad, {-3.0, 1.0, 0.5});
  w().scene().set_volume(kick, 0.25);
  w().scene().set_muted(pad, true);
  const fs::path song = home.path() / "songs" / "song.qiroproject";
  boxes.file_answers = {{QString::fromStdString(song.string())}};
  // The project has no file yet, so Save opens the save box, which takes the queued path, and then
  // reports success.
  ASSERT_TRUE(w().save_project());  // never saved: Save asks for a name
  ASSERT_EQ(boxes.requests.size(), 2u);
  EXPECT_EQ(boxes.requests[0].kind, "save");
  EXPECT_EQ(boxes.requests[0].title, "Save QIRO Project As");
  EXPECT_EQ(boxes.requests[0].text, "QIRO Project files (*.qiroproject);;All files (*)");
  EXPECT_EQ(boxes.requests[1].title, "Project Saved");
  EXPECT_EQ(boxes.requests[1].text, "Successfully saved: song");

  // New empties all three stores: the engine's sources, the bridge's samples and the scene.
  w().new_project();
  EXPECT_TRUE(w().audio_engine()->sources().empty());
  EXPECT_TRUE(w().audio_bridge()->loaded_samples().empty());
  EXPECT_TRUE(w().scene().sources().empty());

  boxes.requests.clear();
  // The answer from the first save was used up, so the path is queued again for the open box.
  boxes.file_answers = {{QString::fromStdString(song.string())}};
  const std::size_t loaded_before = count_events(StateEvent::PROJECT_LOADED);
  w().open_project();
  EXPECT_EQ(count_events(StateEvent::PROJECT_LOADED), loaded_before + 1);
  // The newest event in the whole history is the load, so nothing was recorded after it.
  EXPECT_EQ(state_manager().get_event_history(std::nullopt, 0.0, 1).back().event_type, StateEvent::PROJECT_LOADED);
  ASSERT_EQ(boxes.requests.size(), 2u);
  EXPECT_EQ(boxes.requests[0].title, "Open QIRO Project");
  EXPECT_EQ(boxes.requests[1].title, "Project Loaded");
  EXPECT_EQ(boxes.requests[1].text, "Successfully loaded: song");

  EXPECT_EQ(registry_names(), (std::vector<std::string>{"Kick", "Pad"}));
  std::vector<const AudioSource*> loaded;
  for (const auto& [id, registered] : w().audio_engine()->sources()) loaded.push_back(registered.get());
  ASSERT_EQ(loaded.size(), 2u);
  // Engine order follows the saved order: Kick first, Pad second.
  const AudioSource& new_kick = *loaded[0];
  const AudioSource& new_pad = *loaded[1];
  EXPECT_NE(new_kick.source_id, kick);
  EXPECT_NE(new_pad.source_id, pad);
  EXPECT_EQ(new_kick.position, (std::array<double, 3>{1, 0, 2}));
  EXPECT_EQ(new_pad.position, (std::array<double, 3>{-3.0, 1.0, 0.5}));
  EXPECT_EQ(new_kick.volume.load(), 0.25);
  // Only the flags actually set are restored. Kick was never muted.
  EXPECT_FALSE(new_kick.is_muted);
  EXPECT_TRUE(new_pad.is_muted);
  EXPECT_EQ(w().audio_bridge()->get_sample_info(new_pad.source_id)->get("filepath")->as_text(), audio("Pad").string());
  EXPECT_EQ(w().source_count_label()->text(), "2 sources");
  EXPECT_EQ(title(), "QIRO Studio - song");
}

// One answer to the missing-file question and what it leads to: answer is Yes/No, or empty for
// Cancel. choose_a_file says whether the locate box returns the moved copy. loaded is the expected
// engine names, and project_loaded whether a load event is recorded.
struct MissingFileCase {
  const char* name;
  std::optional<bool> answer;  // Yes, No, none for Cancel
  bool choose_a_file;
  std::vector<std::string> loaded;
  bool project_loaded;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const MissingFileCase& c, std::ostream* os) { *os << c.name; }

class MissingAudioFile : public ProjectCommandsTest, public ::testing::WithParamInterface<MissingFileCase> {};

// The project lists Kick at a path that does not exist, with a copy at a second path, and Pad at a
// real file. The answer decides what loads.
TEST_P(MissingAudioFile, AnswerDecidesWhatLoads) {
  const MissingFileCase& c = GetParam();
  const fs::path moved = home.path() / "moved" / "kick.wav";
  fs::create_directories(moved.parent_path());
  testing::write_sine_file(moved, 0.2, 1, 48000);
  const fs::path gone = home.path() / "gone" / "kick.wav";
  const fs::path path =
      write_project("set.qiroproject", {source("Kick", gone.string()), source("Pad", audio("Pad").string())});
  boxes.yes_no_cancel_answers = {c.answer};
  // Queued only for the case that picks the moved copy. With no file answer, the locate box
  // returns nothing.
  if (c.choose_a_file) boxes.file_answers = {{QString::fromStdString(moved.string())}};
  const std::size_t loaded_before = count_events(StateEvent::PROJECT_LOADED);
  log::ScopedLogCapture logs;
  // The recent-menu open path, which shows no success box on its own.
  w().project_commands().open_recent_project(path.string());

  EXPECT_EQ(registry_names(), c.loaded);
  EXPECT_EQ(count_events(StateEvent::PROJECT_LOADED), loaded_before + (c.project_loaded ? 1 : 0));
  // The missing file is logged as a warning whatever the answer.
  EXPECT_TRUE(logs.contains(log::Level::Warning, "File not found: " + gone.string()));
  ASSERT_GE(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].title, "Missing Audio File");
  EXPECT_EQ(boxes.requests[0].text.toStdString(),
            "Cannot find audio file: " + gone.string() + "\n\nWould you like to locate it?");
  // Only Yes opens the locate box, titled with the file's name and filtered to audio files.
  // YesWithNone gets here too, with no file chosen.
  if (c.answer == true) {
    ASSERT_EQ(boxes.requests.size(), 2u);
    EXPECT_EQ(boxes.requests[1].title, "Locate: kick.wav");
    EXPECT_EQ(boxes.requests[1].text, "Audio files (*.wav *.mp3 *.flac *.ogg);;All files (*)");
  } else {
    EXPECT_EQ(boxes.requests.size(), 1u);  // no success box for a recent open, none after Cancel
  }
  // Only Cancel leaves the fixture's empty, unsaved project in place.
  if (!c.project_loaded) {  // Cancel: the project open before stays
    EXPECT_TRUE(project().sources.empty());
    EXPECT_EQ(project().filepath, std::nullopt);
    return;
  }
  // A file found elsewhere is the project's new path: the project is modified.
  EXPECT_EQ(manager().is_project_modified(), c.choose_a_file);
  EXPECT_EQ(project().sources[0].filepath, c.choose_a_file ? moved.string() : gone.string());
}

// The four answers: No skips Kick, Yes with a file loads both, Yes without a file skips Kick,
// Cancel loads nothing.
INSTANTIATE_TEST_SUITE_P(Answers, MissingAudioFile,
                         ::testing::Values(MissingFileCase{"No", false, false, {"Pad"}, true},
                                           MissingFileCase{"YesWithAPath", true, true, {"Kick", "Pad"}, true},
                                           MissingFileCase{"YesWithNone", true, false, {"Pad"}, true},
                                           MissingFileCase{"Cancel", std::nullopt, false, {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Through File > Open, Cancel at the missing-file question also suppresses the "Project Loaded"
// box.
TEST_F(ProjectCommandsTest, OpenCancelledAtAMissingFileReportsNoSuccess) {
  const fs::path path = write_project("set.qiroproject", {source("Kick", "/gone/kick.wav")});
  boxes.file_answers = {{QString::fromStdString(path.string())}};
  boxes.yes_no_cancel_answers = {std::nullopt};
  w().open_project();
  ASSERT_EQ(boxes.requests.size(), 2u);  // the file box and the question, no "Project Loaded"
  EXPECT_EQ(boxes.requests[1].title, "Missing Audio File");
}

// With 3 sources no loading dialog appears; with 4 one does. An autosave tick that fires during
// the load must not save a half-built project.
TEST_F(ProjectCommandsTest, LoadingDialogForMoreThanThreeSourcesAndNoAutosaveMidLoad) {
  for (std::size_t count : {3u, 4u}) {
    SCOPED_TRACE(count);
    std::vector<ProjectSource> sources;
    for (std::size_t i = 0; i < count; ++i) sources.push_back(source("S" + std::to_string(i), audio("s").string()));
    const fs::path path = write_project("p" + std::to_string(count) + ".qiroproject", sources);
    // Set by the timer only if it sees the loading dialog on screen.
    bool dialog_seen = false;
    // Runs only if the load runs the event loop, which the loading dialog does:
    // a tick may fall there.
    QTimer watch;
    watch.setSingleShot(true);
    // A zero-delay single shot fires only when the event loop runs. The tick inside it would
    // autosave if autosave were allowed at that moment.
    QObject::connect(&watch, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->windowTitle() == "Loading Project") dialog_seen = true;
      w().project_commands().autosave_tick();
    });
    watch.start(0);
    // Marks the project modified before and after the load, so any tick has unsaved work to write.
    // A missing autosave file below then shows the tick wrote nothing.
    manager().mark_modified();
    ASSERT_TRUE(manager().load_project(path.string()));
    manager().mark_modified();
    w().project_commands().load_project_into_ui();
    // Stopped so a timer that never fired (the 3-source case) cannot fire in the next pass.
    watch.stop();
    EXPECT_EQ(dialog_seen, count > 3);
    EXPECT_EQ(project().sources.size(), count);  // the tick did not collect a half-built scene
    EXPECT_FALSE(fs::exists(ProjectManager::autosave_path_for(path.string())));
    // The loading dialog is closed once the load into the UI returns.
    for (QWidget* top : QApplication::topLevelWidgets())
      EXPECT_FALSE(top->isVisible() && top->windowTitle() == "Loading Project");
  }
}

TEST_F(ProjectCommandsTest, RecentMenuBuiltFromTheListWithShortcutsForTheFirstNine) {
  // An empty recent list shows one disabled placeholder entry.
  EXPECT_EQ(describe(w().recent_menu()), (std::vector<std::string>{"(No recent projects)|disabled"}));

  std::vector<fs::path> paths;
  Value list = Value::list();
  // Twelve projects are written to the recent list file.
  for (int i = 1; i <= 12; ++i) {
    paths.push_back(write_project("p" + std::to_string(i) + ".qiroproject", {}));
    list.as_list().emplace_back(paths.back().string());
  }
  write_file_atomically(home.path() / ".qiro_studio" / "recent_projects.json", json_dumps(list, JsonLayout::Indented));
  // A new window reads the recent file.
  make_window();
  std::vector<std::string> expected;
  for (int i = 1; i <= 9; ++i) expected.push_back("p" + std::to_string(i) + "|Ctrl+" + std::to_string(i));
  // Only ten of the twelve are listed. The first nine get Ctrl+1 to Ctrl+9 and the tenth has no
  // shortcut, followed by a separator and the clear entry.
  expected.insert(expected.end(), {"p10", "---", "Clear Recent Projects"});
  EXPECT_EQ(describe(w().recent_menu()), expected);

  // The shortcut reaches the window only when the window is active.
  w().show();
  w().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
  QTest::keyClick(&w(), Qt::Key_1, Qt::ControlModifier);
  // Ctrl+1 opens the first entry in the list.
  EXPECT_EQ(project().filepath, paths[0].string());
  EXPECT_EQ(title(), "QIRO Studio - p1");
  EXPECT_TRUE(boxes.requests.empty());  // a recent open shows no success box
}

// The newest addition comes first in the menu, so the vanished file is action 0. Opening it shows
// an error and removes it from the list and the menu.
TEST_F(ProjectCommandsTest, VanishedRecentFileIsReportedAndDropped) {
  const fs::path kept = write_project("kept.qiroproject", {});
  const fs::path vanished = write_project("vanished.qiroproject", {});
  manager().add_recent_project(kept.string());
  manager().add_recent_project(vanished.string());
  w().project_commands().update_recent_projects_menu();
  // The file is removed after the menu is built, so the entry is still there to trigger.
  fs::remove(vanished);
  w().recent_menu()->actions()[0]->trigger();
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "error");
  EXPECT_EQ(boxes.requests[0].title, "File Not Found");
  EXPECT_EQ(boxes.requests[0].text.toStdString(), "Project file no longer exists: " + vanished.string());
  EXPECT_EQ(manager().recent_projects, std::vector<std::string>{kept.string()});
  EXPECT_EQ(describe(w().recent_menu()), (std::vector<std::string>{"kept|Ctrl+1", "---", "Clear Recent Projects"}));
}

TEST_F(ProjectCommandsTest, ClearRecentProjectsAsksFirst) {
  manager().add_recent_project(write_project("kept.qiroproject", {}).string());
  w().project_commands().update_recent_projects_menu();
  QAction* clear = w().recent_menu()->actions().back();
  // The first answer declines, leaving the list as it is. The second confirms.
  boxes.yes_no_answers = {false, true};
  clear->trigger();
  EXPECT_EQ(manager().recent_projects.size(), 1u);
  clear->trigger();
  EXPECT_TRUE(manager().recent_projects.empty());
  EXPECT_EQ(describe(w().recent_menu()), (std::vector<std::string>{"(No recent projects)|disabled"}));
  // Clearing also rewrites the list file on disk as an empty list.
  EXPECT_EQ(json_loads(read_file(home.path() / ".qiro_studio" / "recent_projects.json")), Value::list());
  ASSERT_EQ(boxes.requests.size(), 2u);
  EXPECT_EQ(boxes.requests[0].title, "Clear Recent Projects");
  EXPECT_EQ(boxes.requests[0].text, "Clear all recent projects from the menu?");
}

// The same unreadable file gives different texts: File > Open names the reason, while a recent
// open names the file and then the reason. Request 0 is the file box.
TEST_F(ProjectCommandsTest, OpenAndRecentOpenFailWithTheirOwnTexts) {
  const fs::path broken = home.path() / "broken.qiroproject";
  testing::write_bytes(broken, "not json");
  boxes.file_answers = {{QString::fromStdString(broken.string())}};
  w().open_project();
  w().project_commands().open_recent_project(broken.string());
  ASSERT_EQ(boxes.requests.size(), 3u);
  EXPECT_EQ(boxes.requests[1].title, "Load Error");
  EXPECT_EQ(boxes.requests[1].text,
            "Failed to load project file: not a JSON file.\n\nThe file may be corrupted or in an incompatible format.");
  EXPECT_EQ(boxes.requests[2].title, "Load Error");
  EXPECT_EQ(boxes.requests[2].text,
            "Failed to load project: broken.qiroproject: not a JSON file\n\nThe file may be corrupted or in an "
            "incompatible format.");
}

// Walks a session step by step, checking after each step the modified flag and the window title,
// where the bullet marks unsaved changes.
TEST_F(ProjectCommandsTest, ModifiedFlagAndTitleFollowTheScene) {
  struct Step {
    const char* what;
    std::function<void()> run;
    bool modified;
    const char* title;
  };
  const fs::path song = home.path() / "song.qiroproject";
  std::string kick;
  // Before any project command the title carries the version. New switches to "Untitled Project".
  const Step steps[] = {
      {"construction", [] {}, false, "QIRO Studio v2.0"},
      {"new", [&] { w().new_project(); }, false, "QIRO Studio - Untitled Project"},
      {"add", [&] { kick = add("Kick"); }, true, "QIRO Studio - Untitled Project \u2022"},
      {"save as",
       [&] {
         boxes.file_answers = {{QString::fromStdString(song.string())}};
         w().save_project_as();
       },
       false, "QIRO Studio - song"},
      {"tick after save", [&] { w().project_commands().autosave_tick(); }, false, "QIRO Studio - song"},
      {"volume", [&] { w().scene().set_volume(kick, 0.5); }, true, "QIRO Studio - song \u2022"},
      {"save", [&] { w().save_project(); }, false, "QIRO Studio - song"},
      {"undo the volume change", [&] { w().undo(); }, true, "QIRO Studio - song \u2022"},
      {"open",
       [&] {
         // Answering No to the unsaved-changes question discards the change and reopens the song
         // as saved.
         boxes.yes_no_cancel_answers = {false};  // do not save the undone add
         boxes.file_answers = {{QString::fromStdString(song.string())}};
         w().open_project();
       },
       false, "QIRO Studio - song"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(manager().is_project_modified(), step.modified);
    EXPECT_EQ(title(), step.title);
  }
  // The reopened song holds the one source added earlier.
  EXPECT_EQ(registry_names(), std::vector<std::string>{"Kick"});
}

// A user's path: remove a source in the sources panel, undo with Ctrl+Z, Save As.
class UndoThroughTheWindow : public ProjectCommandsTest {
 protected:
  // "song" with three tones opened, its sources panel shown.
  AudioSourcesPanel& open_song() {
    // Shown before opening, so panels appear as they do for a user.
    w().show();  // as the program shows it
    const fs::path song = write_project("song.qiroproject", {source("Tone 220", audio("tone220").string()),
                                                             source("Tone 440", audio("tone440").string()),
                                                             source("Tone 660", audio("tone660").string())});
    // A recent open shows no success box, so no answer needs to be queued.
    w().project_commands().open_recent_project(song.string());
    auto* panel = dynamic_cast<AudioSourcesPanel*>(w().audio_sources_panel());
    EXPECT_NE(panel, nullptr);
    return *panel;
  }
  // The key click reaches the window's shortcuts only once it is active. Callers must check
  // HasFatalFailure because the ASSERT returns only from this helper.
  void ctrl_z_in_the_main_window() {
    w().show();
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w()));
    QTest::keyClick(&w(), Qt::Key_Z, Qt::ControlModifier);
  }
  // The names Save As writes, in the file's order.
  std::vector<std::string> saved_names() {
    // Save As takes this queued path. The file is then read back, and the names are listed in the
    // order of its sources array.
    const fs::path copy = home.path() / "projects" / "copy.qiroproject";
    boxes.file_answers = {{QString::fromStdString(copy.string())}};
    EXPECT_TRUE(w().save_project_as());
    const Value document = json_loads(read_file(copy));
    std::vector<std::string> names;
    for (const Value& s : document.get("sources")->as_list()) names.push_back(s.get("name")->str());
    return names;
  }
};

// Undoing a removal puts the source back at its old place, first, not at the end. This holds in
// the saved file, the tree and the engine.
TEST_F(UndoThroughTheWindow, RemoveThenCtrlZThenSaveAsWritesEverySourceAtItsPlace) {
  AudioSourcesPanel& panel = open_song();
  QTreeWidget* tree = panel.tree();
  ASSERT_EQ(tree->topLevelItem(0)->text(0), "Tone 220");
  // Removes the first row, "Tone 220".
  tree->setCurrentItem(tree->topLevelItem(0));
  panel.remove_button()->click();
  ASSERT_EQ(w().scene().sources().size(), 2u);

  ctrl_z_in_the_main_window();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(saved_names(), (std::vector<std::string>{"Tone 220", "Tone 440", "Tone 660"}));
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Tone 220");
  EXPECT_EQ(registry_names().size(), 3u);
}

// F2 opens the rename box, which takes the queued text. Ctrl+Z pressed in the tree undoes it, and
// the saved file and the tree show the old name.
TEST_F(UndoThroughTheWindow, F2RenameThenCtrlZSavesTheOldName) {
  AudioSourcesPanel& panel = open_song();
  QTreeWidget* tree = panel.tree();
  tree->setCurrentItem(tree->topLevelItem(1));
  // The panel's window must be active for F2 to reach the tree.
  panel.window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.window()));
  boxes.text_answers = {QString("Lead")};
  QTest::keyClick(tree, Qt::Key_F2);
  ASSERT_EQ(tree->topLevelItem(1)->text(0), "Lead");
  QCoreApplication::processEvents();  // the Edit menu catches up, as between two key presses
  // Ctrl+Z where the user is: in the sources panel.
  QTest::keyClick(tree, Qt::Key_Z, Qt::ControlModifier);

  EXPECT_EQ(saved_names(), (std::vector<std::string>{"Tone 220", "Tone 440", "Tone 660"}));
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "Tone 440");
}

// A relative path in the project resolves against the project's folder. The stored path stays
// relative and a tick leaves the project unmodified.
TEST_F(ProjectCommandsTest, RelativeAudioPathsLoadFromTheProjectFolderAndStayRelative) {
  const fs::path path = write_project("set.qiroproject", {source("Kick", "kick.wav")});
  testing::write_sine_file(path.parent_path() / "kick.wav", 0.2, 1, 48000);
  w().project_commands().open_recent_project(path.string());
  EXPECT_EQ(registry_names(), std::vector<std::string>{"Kick"});
  w().project_commands().autosave_tick();
  EXPECT_FALSE(manager().is_project_modified());
  EXPECT_EQ(project().sources[0].filepath, "kick.wav");
}

// How the scene is rebuilt, and the sources it then holds.
struct RebuildCase {
  // The rebuild command: "New", "Open" or "Recovery".
  const char* name;
  // The engine names expected after the rebuild.
  std::vector<std::string> loaded;
};
void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

class SceneRebuild : public ProjectCommandsTest, public ::testing::WithParamInterface<RebuildCase> {};

// Before the rebuild, a source named Old is selected in the processing panel and set as its
// preview. Afterwards every panel lists exactly the engine's ids in order, and the selection and
// preview are cleared.
TEST_P(SceneRebuild, EveryPanelShowsTheNewSceneAndTheOldPreviewGoes) {
  const RebuildCase& c = GetParam();
  // The sources panel is left to the rebuild: it appears when the scene has sources.
  for (const char* panel_id : {"source_properties", "audio_processing"}) w().lazy_toggle_panel(panel_id);
  auto* processing = dynamic_cast<AudioProcessingPanel*>(w().audio_processing_panel());
  auto* properties = dynamic_cast<SourcePropertiesPanel*>(w().source_properties_panel());
  ASSERT_TRUE(processing && properties);
  const std::string old = add("Old");
  processing->source_list()->setCurrentRow(0);
  ASSERT_EQ(processing->preview_source(), old);

  const std::vector<ProjectSource> saved{source("Kick", audio("Kick").string()), source("Pad", audio("Pad").string())};
  const std::string command = c.name;
  // Answers No to the unsaved-changes question that Old triggers.
  boxes.yes_no_cancel_answers = {false};  // the old scene is not saved
  if (command == "New") {
    w().new_project();
  } else if (command == "Open") {
    boxes.file_answers = {{QString::fromStdString(write_project("set.qiroproject", saved).string())}};
    w().open_project();
  } else {
    // Recovery takes the never-saved autosave and answers Yes to the recovery question.
    write_autosave(saved);
    boxes.yes_no_answers = {true};
    w().project_commands().check_autosave_recovery();
  }

  EXPECT_EQ(registry_names(), c.loaded);
  const std::vector<std::string> ids = registry_ids();
  std::vector<std::string> combo, rows;
  for (const auto& [id, name] : properties->combo_entries()) combo.push_back(id);
  for (int i = 0; i < processing->source_list()->count(); ++i)
    rows.push_back(processing->source_list()->item(i)->data(Qt::UserRole).toString().toStdString());
  EXPECT_EQ(combo, ids);
  EXPECT_EQ(rows, ids);
  EXPECT_FALSE(processing->selected_source().has_value());
  EXPECT_FALSE(processing->preview_source().has_value());
  EXPECT_EQ(w().source_count_label()->text().toStdString(), std::to_string(ids.size()) + " sources");
  auto* sources = dynamic_cast<AudioSourcesPanel*>(w().audio_sources_panel());
  // The sources panel exists only if the rebuilt scene has sources.
  ASSERT_EQ(sources != nullptr, !ids.empty());
  if (sources == nullptr) return;
  EXPECT_TRUE(sources->is_visible());
  std::vector<std::string> listed;
  for (int i = 0; i < sources->tree()->topLevelItemCount(); ++i)
    listed.push_back(sources->tree()->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString());
  EXPECT_EQ(listed, ids);
}

INSTANTIATE_TEST_SUITE_P(Commands, SceneRebuild,
                         ::testing::Values(RebuildCase{"New", {}}, RebuildCase{"Open", {"Kick", "Pad"}},
                                           RebuildCase{"Recovery", {"Kick", "Pad"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A save that fails at the rename step reports an error and keeps the modified flag. When New asks
// to save first and the save fails or the save box is cancelled, New does not run.
TEST_F(ProjectCommandsTest, FailedSaveIsReportedAndStopsNew) {
  const fs::path song = home.path() / "song.qiroproject";
  boxes.file_answers = {{QString::fromStdString(song.string())}};
  add("Kick");
  ASSERT_TRUE(w().save_project_as());
  add("Pad");
  boxes.requests.clear();
  {
    // Rename failures are injected only inside this block.
    FileFaultInjector fail({.fail_rename = true});
    EXPECT_FALSE(w().save_project());
  }
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].title, "Save Error");
  EXPECT_EQ(boxes.requests[0].text,
            "Failed to save project.\n\nPlease check that you have write permissions for this location.");
  EXPECT_TRUE(manager().is_project_modified());

  struct Case {
    const char* name;
    bool never_saved;
  };
  for (const Case& c : {Case{"rename fails", false}, Case{"save box cancelled", true}}) {
    SCOPED_TRACE(c.name);
    // Without a file path, Save opens the save box. No file answer is queued, so it returns
    // nothing, which counts as cancelled.
    if (c.never_saved) project().filepath.reset();
    boxes.requests.clear();
    // Yes: save before the new project.
    boxes.yes_no_cancel_answers = {true};
    log::ScopedLogCapture logs;
    {
      FileFaultInjector fail({.fail_rename = true});
      w().new_project();
    }
    EXPECT_EQ(boxes.requests[0].title, "Unsaved Changes");
    EXPECT_EQ(boxes.requests[0].text, "Save changes to current project before creating new project?");
    // Both sources are still loaded, so New stopped.
    EXPECT_EQ(registry_names(), (std::vector<std::string>{"Kick", "Pad"}));
    EXPECT_FALSE(logs.contains("New project created"));
  }
}

// A project named on the command line opens once the window shows, as File > Open would.
TEST_F(ProjectCommandsTest, StartedWithAProjectFileOpensItOrShowsOpensFailure) {
  // Starting with a project path opens it as File > Open would, with one load event and the
  // success box. A missing path gives the open box's error text.
  const fs::path song = write_project("song.qiroproject", {source("Kick", audio("Kick").string())});
  make_window();
  w().start(song.string());
  EXPECT_EQ(count_events(StateEvent::PROJECT_LOADED), 1u);
  EXPECT_EQ(registry_names(), std::vector<std::string>{"Kick"});
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].title, "Project Loaded");
  EXPECT_EQ(title(), "QIRO Studio - song");

  // A fresh history and window so the second start's event count begins at 0.
  reset_state_manager_for_testing();
  boxes.requests.clear();
  make_window();
  w().start((home.path() / "gone.qiroproject").string());
  EXPECT_EQ(count_events(StateEvent::PROJECT_LOADED), 0u);
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].title, "Load Error");
  EXPECT_EQ(boxes.requests[0].text,
            "Failed to load project file: no such file or folder.\n\nThe file may be corrupted or in an "
            "incompatible format.");
}

// Recovery is offered first; the recovered (modified) project then raises the
// unsaved-changes question, whose Cancel keeps the recovered scene.
TEST_F(ProjectCommandsTest, StartedWithAProjectFileAfterRecoveryAsksAboutTheRecoveredWork) {
  // The autosave holds Pad and the song holds Kick. Yes recovers Pad, and Cancel at the later save
  // question stops the song from opening.
  write_autosave({source("Pad", audio("Pad").string())});
  const fs::path song = write_project("song.qiroproject", {source("Kick", audio("Kick").string())});
  boxes.yes_no_answers = {true};
  boxes.yes_no_cancel_answers = {std::nullopt};
  make_window();
  w().start(song.string());
  ASSERT_EQ(boxes.requests.size(), 3u);
  EXPECT_EQ(boxes.requests[0].text,
            "QIRO Studio found an autosaved project from a previous session.\n\nWould you like to recover it?");
  EXPECT_EQ(boxes.requests[1].title, "Project Recovered");
  EXPECT_EQ(boxes.requests[2].title, "Unsaved Changes");
  EXPECT_EQ(boxes.requests[2].text, "Save changes to current project before opening another?");
  EXPECT_EQ(registry_names(), std::vector<std::string>{"Pad"});
}

class RecoveryTest : public ProjectCommandsTest, public ::testing::WithParamInterface<bool> {};

// run() offers recovery at start. The autosave must be unchanged while the question is open. No
// deletes it. Yes loads it as unsaved, untitled work and leaves the file unchanged.
TEST_P(RecoveryTest, OfferedByRunWithTheFileUntouchedWhileAsked) {
  const bool recover = GetParam();
  const fs::path autosave = write_autosave({source("Kick", audio("Kick").string())});
  const std::string bytes = testing::read_bytes(autosave);
  const auto written_at = fs::last_write_time(autosave);

  boxes.yes_no_answers = {recover};
  bool unchanged_while_asked = false;
  // Checks the file at the moment the recovery question is asked: same bytes, same time.
  boxes.on_request = [&](const RecordingDialogBackend::Request& request) {
    if (request.title == "Recover Project")
      unchanged_while_asked = testing::read_bytes(autosave) == bytes && fs::last_write_time(autosave) == written_at;
  };
  make_window();
  // Ends the event loop at its first pass, so run() returns 0 right after start-up.
  QTimer::singleShot(0, &w(), [] { QCoreApplication::exit(0); });
  EXPECT_EQ(w().run(), 0);
  // Cleared because the callback refers to locals of this test.
  boxes.on_request = {};

  EXPECT_TRUE(unchanged_while_asked);
  ASSERT_GE(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "yes_no");
  EXPECT_EQ(boxes.requests[0].text,
            "QIRO Studio found an autosaved project from a previous session.\n\nWould you like to recover it?");
  if (!recover) {
    EXPECT_FALSE(fs::exists(autosave));
    EXPECT_TRUE(w().audio_engine()->sources().empty());
    return;
  }
  EXPECT_EQ(registry_names(), std::vector<std::string>{"Kick"});
  ASSERT_EQ(boxes.requests.size(), 2u);
  EXPECT_EQ(boxes.requests[1].title, "Project Recovered");
  EXPECT_EQ(boxes.requests[1].text,
            "Your project has been recovered from autosave.\n\nRemember to save it with a proper name!");
  // Recovered work is unsaved work: no file of its own, modified, not in the recent list.
  EXPECT_FALSE(project().filepath.has_value());
  EXPECT_TRUE(manager().is_project_modified());
  EXPECT_EQ(title(), "QIRO Studio - Untitled Project \u2022");
  EXPECT_TRUE(manager().recent_projects.empty());
  boxes.requests.clear();
  // The recovered project has no file, so Save opens the save box. No answer is queued, so the
  // save returns false.
  EXPECT_FALSE(w().save_project());  // the save box, cancelled
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].title, "Save QIRO Project As");
  // The failed save leaves the autosave as it was.
  EXPECT_EQ(testing::read_bytes(autosave), bytes);
}

INSTANTIATE_TEST_SUITE_P(Answers, RecoveryTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Yes" : "No"); });

// ------------------------------------------------ work that must not be lost

// Saves the scene as it is to `file` and returns the names written.
class KeepingWork : public ProjectCommandsTest {
 protected:
  // Names in the order of the file's sources array.
  std::vector<std::string> names_in(const fs::path& file) {
    const Value document = json_loads(read_file(file));
    std::vector<std::string> names;
    for (const Value& s : document.get("sources")->as_list()) names.push_back(s.get("name")->str());
    return names;
  }
  // "song" with two sources, opened and then edited (one source moved).
  fs::path open_edited_song() {
    // Opened through the recent path, then the first source is moved, so the project is modified
    // and has an undo entry.
    const fs::path song = write_project("song.qiroproject",
                                        {source("Kick", audio("Kick").string()), source("Pad", audio("Pad").string())});
    w().project_commands().open_recent_project(song.string());
    w().scene().move_source(w().scene().sources()[0].id, {4.0, 0.0, 4.0});
    return song;
  }
  std::string describe_state() {
    // One line with the title, the file path or "-", the modified flag, the undo description or
    // "-", and then the scene's source names. It is compared whole before and after a command.
    std::string text = title() + " | " + project().filepath.value_or("-") + " | " +
                       (manager().is_project_modified() ? "modified" : "saved") + " | " +
                       w().scene().undo_description().value_or("-") + " |";
    for (const SceneSource& s : w().scene().sources()) text += " " + s.name;
    return text;
  }
};

// Cancelling at a missing file while opening another project leaves title, path, flag, undo and
// sources exactly as they were. The other project's sources never reach later saves.
TEST_F(KeepingWork, AnOpenCancelledAtAMissingFileLeavesTheOpenProjectAsItWas) {
  const fs::path song = open_edited_song();
  const std::string before = describe_state();
  const std::string song_bytes = testing::read_bytes(song);
  const fs::path other =
      write_project("other.qiroproject", {source("Rain", audio("Rain").string()), source("Gone", "/gone/gone.wav"),
                                          source("Wind", audio("Wind").string())});
  boxes.file_answers = {{QString::fromStdString(other.string())}};
  boxes.yes_no_cancel_answers = {std::nullopt};  // Cancel at "Missing Audio File"
  w().open_project();

  EXPECT_EQ(describe_state(), before);
  // The cancelled open does not put the other project at the head of the recent list.
  EXPECT_EQ(manager().recent_projects.front(), song.string());
  // What the user does next does not write the other project's half into song.
  w().project_commands().autosave_tick();
  ASSERT_TRUE(w().save_project());
  EXPECT_EQ(names_in(song), (std::vector<std::string>{"Kick", "Pad"}));
  EXPECT_NE(testing::read_bytes(song), song_bytes);  // the move was saved
  const fs::path copy = home.path() / "projects" / "copy.qiroproject";
  boxes.file_answers = {{QString::fromStdString(copy.string())}};
  ASSERT_TRUE(w().save_project_as());
  EXPECT_EQ(names_in(copy), (std::vector<std::string>{"Kick", "Pad"}));
}

// A source skipped with No stays in the project. It is shown as a disabled row with its path as
// tooltip, and a later save writes it back equal to how it was read.
TEST_F(KeepingWork, ASkippedMissingSourceIsShownGreyedAndSavedBackUnchanged) {
  const ProjectSource gone = source("Gone", (home.path() / "gone" / "gone.wav").string());
  const fs::path song = write_project("song.qiroproject", {source("Kick", audio("Kick").string()), gone});
  boxes.yes_no_cancel_answers = {false};  // No: skip it
  w().project_commands().open_recent_project(song.string());
  ASSERT_EQ(registry_names(), std::vector<std::string>{"Kick"});

  auto* panel = dynamic_cast<AudioSourcesPanel*>(w().audio_sources_panel());
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->tree()->topLevelItemCount(), 2);
  const QTreeWidgetItem* row = panel->tree()->topLevelItem(1);
  EXPECT_EQ(row->text(0), "Gone");
  EXPECT_EQ(row->toolTip(0).toStdString(), gone.filepath);
  EXPECT_FALSE(row->flags() & Qt::ItemIsEnabled);  // greyed, out of the buttons' reach

  w().scene().move_source(w().scene().sources()[0].id, {1.0, 1.0, 1.0});
  ASSERT_TRUE(w().save_project());
  const QIROProject saved = *manager().read_project(song.string());
  ASSERT_EQ(saved.sources.size(), 2u);
  EXPECT_EQ(saved.sources[1], gone);
}

// Three edits in the processing panel, saved, then the project opened again.
TEST_F(KeepingWork, EditsAreSavedAndDoneAgainOnReopenGivingTheSameSamples) {
  // Gain, trim and normalise are applied in the processing panel. Saving, New and reopening
  // replays the three edits to exactly the same samples.
  const std::string kick = add("Kick");
  w().lazy_toggle_panel("audio_processing");
  auto* panel = dynamic_cast<AudioProcessingPanel*>(w().audio_processing_panel());
  ASSERT_NE(panel, nullptr);
  panel->source_list()->setCurrentRow(0);
  panel->quick_gain("-6");
  panel->length_entry()->setText("0.15");
  panel->trim_to_length();
  panel->normalize_peak();
  // Compared as whole sample vectors with ==, so the replay must give identical values.
  const std::vector<double> edited = w().scene().audio(kick)->to_double();
  ASSERT_EQ(w().scene().find(kick)->edits.size(), 3u);

  const fs::path song = home.path() / "projects" / "song.qiroproject";
  boxes.file_answers = {{QString::fromStdString(song.string())}};
  ASSERT_TRUE(w().save_project_as());
  w().new_project();
  w().project_commands().open_recent_project(song.string());
  ASSERT_EQ(w().scene().sources().size(), 1u);
  EXPECT_EQ(w().scene().audio(w().scene().sources()[0].id)->to_double(), edited);
}

// File content to write and the reason the Load Error box should give for it.
struct UnreadableProjectCase {
  const char* name;
  std::string content;
  std::string reason;
};

void PrintTo(const UnreadableProjectCase& c, std::ostream* os) { *os << c.name; }

class UnreadableProject : public ProjectCommandsTest, public ::testing::WithParamInterface<UnreadableProjectCase> {};

// An unreadable project must not replace the open scene. The third request is the Load Error box
// with the reason from the case.
TEST_P(UnreadableProject, TheLoadErrorSaysWhyAndTheOpenProjectStays) {
  const UnreadableProjectCase& c = GetParam();
  add("Kick");
  const fs::path bad = home.path() / "projects" / "bad.qiroproject";
  fs::create_directories(bad.parent_path());
  write_file_atomically(bad, c.content);
  boxes.yes_no_cancel_answers = {false};  // not saved: the scene stays all the same
  boxes.file_answers = {{QString::fromStdString(bad.string())}};
  w().open_project();
  ASSERT_EQ(boxes.requests.size(), 3u);
  EXPECT_EQ(boxes.requests[2].title, "Load Error");
  EXPECT_EQ(boxes.requests[2].text.toStdString(), "Failed to load project file: " + c.reason +
                                                      ".\n\nThe file may be corrupted or in an incompatible format.");
  EXPECT_EQ(registry_names(), std::vector<std::string>{"Kick"});
}

// Empty file, JSON cut short, bytes that are not JSON, and a source without "muted". Sources are
// counted from 1 in the reason.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableProject,
    ::testing::Values(UnreadableProjectCase{"Empty", "", "the file is empty"},
                      UnreadableProjectCase{"CutShort", "{\n  \"name\": \"song\",\n  \"sources\": [\n    {\n",
                                            "the file is cut short"},
                      UnreadableProjectCase{"NotJson", "RIFF....WAVEfmt ", "not a JSON file"},
                      UnreadableProjectCase{"SourceWithoutMuted",
                                            R"({"sources": [{"id": "a", "name": "Kick", "filepath": "k.wav",
                                                "position": [0, 0, 0], "volume": 1.0}]})",
                                            "source 1: missing member \"muted\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The autosave of a saved project, written after its file by a run that
// ended without saving.
class SavedProjectRecovery : public KeepingWork {
 protected:
  // The song has Kick and its autosave has Kick and Pad. The song is dated two hours back, so the
  // autosave is the newer file.
  fs::path song_with_newer_autosave() {
    const fs::path song = write_project("song.qiroproject", {source("Kick", audio("Kick").string())});
    QIROProject later;
    later.sources = {source("Kick", audio("Kick").string()), source("Pad", audio("Pad").string())};
    const fs::path autosave = ProjectManager::autosave_path_for(song.string());
    write_file_atomically(autosave, json_dumps(later.to_dict(), JsonLayout::Indented));
    fs::last_write_time(song, fs::file_time_type::clock::now() - std::chrono::hours(2));
    return song;
  }
};

// How the song is opened: name, the action, and whether declining still opens the song.
struct RecoveryWayCase {
  const char* name;
  std::function<void(ModularMainWindow&, RecordingDialogBackend&, const fs::path& song)> open;
  bool opens_on_no = true;  // the start-up offer opens nothing when declined
};

// Every open way is combined with both answers.
class RecoveryOfASavedProject : public SavedProjectRecovery,
                                public ::testing::WithParamInterface<std::tuple<RecoveryWayCase, bool>> {};

// Every way asks the one recovery question naming the song and never rewrites the song file. The
// autosave remains whatever the answer.
TEST_P(RecoveryOfASavedProject, IsOfferedAndNeverTouchesTheProjectFile) {
  const auto& [way, recover] = GetParam();
  const fs::path song = song_with_newer_autosave();
  const fs::path autosave = ProjectManager::autosave_path_for(song.string());
  const std::string song_bytes = testing::read_bytes(song);
  // The start-up way has no path of its own, so the song is put in the recent list.
  manager().add_recent_project(song.string());
  boxes.yes_no_answers = {recover};
  way.open(w(), boxes, song);

  std::vector<std::string> asked;
  for (const auto& r : boxes.requests)
    if (r.kind == "yes_no") asked.push_back(r.text.toStdString());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("Recover unsaved changes to song from ")) << asked[0];
  EXPECT_EQ(testing::read_bytes(song), song_bytes);
  EXPECT_TRUE(fs::exists(autosave));
  if (recover) {
    EXPECT_EQ(registry_names(), (std::vector<std::string>{"Kick", "Pad"}));
    EXPECT_EQ(project().filepath, song.string());
    // Recovered changes count as unsaved, so the title has the bullet.
    EXPECT_EQ(title(), "QIRO Studio - song \u2022");
  } else if (way.opens_on_no) {
    EXPECT_EQ(registry_names(), std::vector<std::string>{"Kick"});
    EXPECT_EQ(title(), "QIRO Studio - song");
  } else {
    EXPECT_TRUE(registry_names().empty());
  }
}

// Four ways times Yes/No, named like "FileOpenYes".
INSTANTIATE_TEST_SUITE_P(
    Ways, RecoveryOfASavedProject,
    ::testing::Combine(
        ::testing::Values(RecoveryWayCase{"FileOpen",
                                          [](ModularMainWindow& w, RecordingDialogBackend& b, const fs::path& song) {
                                            b.file_answers = {{QString::fromStdString(song.string())}};
                                            w.open_project();
                                          }},
                          RecoveryWayCase{"RecentMenu",
                                          [](ModularMainWindow& w, RecordingDialogBackend&, const fs::path& song) {
                                            w.project_commands().open_recent_project(song.string());
                                          }},
                          RecoveryWayCase{"CommandLine", [](ModularMainWindow& w, RecordingDialogBackend&,
                                                            const fs::path& song) { w.start(song.string()); }},
                          RecoveryWayCase{"StartUpOfferOfTheLastProject",
                                          [](ModularMainWindow& w, RecordingDialogBackend&, const fs::path&) {
                                            w.start(std::nullopt);
                                          },
                                          false}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Yes" : "No");
    });

// Declining keeps the autosave until the next successful save of the project, which deletes it.
TEST_F(SavedProjectRecovery, ADeclinedRecoveryStaysUntilTheNextSave) {
  const fs::path song = song_with_newer_autosave();
  const fs::path autosave = ProjectManager::autosave_path_for(song.string());
  boxes.yes_no_answers = {false};
  w().project_commands().open_recent_project(song.string());
  w().scene().move_source(w().scene().sources()[0].id, {1.0, 1.0, 1.0});
  ASSERT_TRUE(fs::exists(autosave));
  ASSERT_TRUE(w().save_project());
  EXPECT_FALSE(fs::exists(autosave));
}

// Each save removes the autosave it supersedes, and closing with No to the save question removes
// the last one. Nothing is left to recover.
TEST_F(KeepingWork, SavesAndACleanQuitLeaveNoStaleAutosave) {
  add("Kick");
  manager().autosave_project();
  const fs::path unsaved = home.path() / ".qiro_studio" / "autosave" / "unsaved_project.qiroproject.autosave";
  ASSERT_TRUE(fs::exists(unsaved));
  // Save As of the never-saved project: its autosave is superseded.
  const fs::path first = home.path() / "projects" / "first.qiroproject";
  boxes.file_answers = {{QString::fromStdString(first.string())}};
  ASSERT_TRUE(w().save_project_as());
  EXPECT_FALSE(fs::exists(unsaved));
  // Save As to another name: the old name's autosave goes too.
  add("Pad");
  // Set to 0.0 so the next tick writes an autosave, which the assert after it checks.
  manager().last_autosave_time = 0.0;
  w().project_commands().autosave_tick();
  const fs::path first_autosave = ProjectManager::autosave_path_for(first.string());
  ASSERT_TRUE(fs::exists(first_autosave));
  const fs::path second = home.path() / "projects" / "second.qiroproject";
  boxes.file_answers = {{QString::fromStdString(second.string())}};
  ASSERT_TRUE(w().save_project_as());
  EXPECT_FALSE(fs::exists(first_autosave));
  // Changes autosaved, then a clean quit whose question is answered No.
  add("Rain");
  manager().last_autosave_time = 0.0;
  w().project_commands().autosave_tick();
  ASSERT_TRUE(fs::exists(ProjectManager::autosave_path_for(second.string())));
  boxes.yes_no_cancel_answers = {false};
  // The close goes ahead after No, returns true and deletes the project's autosave.
  ASSERT_TRUE(w().on_close());
  EXPECT_FALSE(fs::exists(ProjectManager::autosave_path_for(second.string())));
  EXPECT_EQ(manager().check_for_autosave_recovery(), std::nullopt);
}

}  // namespace
}  // namespace qiro::gui
