/*
 * Drives ModularMainWindow through its public methods and its menus, checking the menu tree and
 * shortcuts, the status bar, lazy panel creation with layout presets and the saved layout, the
 * Edit menu's undo labels, the transport's hooks and real playback, and the close, Exit, help and
 * about paths. The fixture swaps in a temporary home, a fake audio output and a recording dialog
 * backend for each test, so layout files, streams and message boxes can be inspected. Two
 * subclasses hook in at override points: RecordingWindow logs command names instead of running
 * them, and TransportWindow makes make_panel return a FakeTransport for the transport id. Several
 * tests pump the event loop because scene changes reach labels and menus through queued updates.
 */
#include "gui/modular_main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "core/audio_engine.h"
#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/project_manager.h"
#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/error_dialogs.h"
#include "gui/panels/transport_panel.h"
#include "gui/theme_helpers.h"
#include "gui_test_environment.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "integration/scene_playback.h"
#include "support/fake_audio_output.h"
#include "support/sound_file.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

using log::Level;

// A path that never exists, so each window built with it logs the missing-icon warning and keeps
// no icon; the icon test relies on this for its first case.
std::filesystem::path missing_icon() { return "/no/such/qiro-icon.png"; }

// Every command reached by a menu entry or a key, recorded instead of run.
class RecordingWindow : public ModularMainWindow {
 public:
  RecordingWindow() : ModularMainWindow(missing_icon()) {}
  // Command names in the order they were invoked; tests clear it before each key press so exactly
  // one entry is expected.
  std::vector<std::string> calls;
  void new_project() override { calls.push_back("new_project"); }
  void open_project() override { calls.push_back("open_project"); }
  // The comma expression records the call and then yields true, so anything that checks the result
  // sees a successful save.
  bool save_project() override { return calls.push_back("save_project"), true; }
  bool save_project_as() override { return calls.push_back("save_project_as"), true; }
  void export_qiro() override { calls.push_back("export_qiro"); }
  void undo() override { calls.push_back("undo"); }
  void redo() override { calls.push_back("redo"); }
  void toggle_playback() override { calls.push_back("toggle_playback"); }
  void stop_audio() override { calls.push_back("stop_audio"); }
};

// Stands in for the transport panel: it keeps the hooks the window hands it and records every
// value pushed to it, so tests can call the hooks directly and read back what the window set.
class FakeTransport : public DockablePanel, public TransportControls {
 public:
  explicit FakeTransport(QWidget* parent) : DockablePanel("transport", "Transport", parent, false) {}
  Hooks hooks;
  bool playing = false;
  // timeline and duration start at -1 so a test can tell "never set" apart from a window that set
  // them to 0.
  double total = 0.0, current = 0.0, timeline = -1.0, duration = -1.0;
  int display_updates = 0;
  void set_hooks(Hooks h) override { hooks = std::move(h); }
  bool is_playing() const override { return playing; }
  void show_playing(bool p) override { playing = p; }
  double total_time() const override { return total; }
  void set_current_time(double s) override { current = s; }
  void set_timeline(double percent) override { timeline = percent; }
  void update_time_display() override { ++display_updates; }
  void set_duration(double s) override { duration = s; }
};

class TransportWindow : public ModularMainWindow {
 public:
  TransportWindow() : ModularMainWindow(missing_icon()) {}
  // Null when the transport panel has not been created yet, since dynamic_cast on a null pointer
  // gives null.
  FakeTransport* fake() const { return dynamic_cast<FakeTransport*>(transport_panel()); }

 protected:
  // Only the transport id is replaced; every other id still gets the real panel from the base
  // class.
  DockablePanel* make_panel(const QString& panel_id) override {
    if (panel_id == "transport") return new FakeTransport(this);
    return ModularMainWindow::make_panel(panel_id);
  }
};

class MainWindowTest : public ::testing::Test {
 protected:
  // The state manager is reset first so a previous test's state does not leak into this window.
  MainWindowTest() { reset_state_manager_for_testing(); }
  // Member order matters: home is set up before anything writes under it, and each fake is
  // declared before the scope object that installs it, so it outlives that scope.
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};

  std::filesystem::path layout_file() const { return home.path() / ".qiro_studio" / "panel_layout.json"; }
  // Matches the View title with its ampersand and the entry by exact text; returns null when
  // either is missing.
  QAction* view_entry(ModularMainWindow& w, const QString& text) {
    for (QAction* a : w.menuBar()->actions())
      if (a->text() == "&View")
        for (QAction* entry : a->menu()->actions())
          if (entry->text() == text) return entry;
    return nullptr;
  }
};

// "text|accelerator|flags" per entry, "---" for separators, ">" for sub-menus.
std::vector<std::string> describe(const QMenu* menu) {
  std::vector<std::string> out;
  for (const QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      out.push_back("---");
      continue;
    }
    std::string entry = a->text().toStdString();
    if (a->menu() != nullptr) entry += ">";
    if (!a->shortcut().isEmpty()) entry += "|" + a->shortcut().toString().toStdString();
    if (a->isCheckable()) entry += a->isChecked() ? "|checked" : "|check";
    if (!a->isEnabled()) entry += "|disabled";
    out.push_back(entry);
  }
  return out;
}

TEST_F(MainWindowTest, WindowTitleSizeAndMenuTree) {
  ModularMainWindow w(missing_icon());
  EXPECT_EQ(w.windowTitle(), "QIRO Studio v2.0");
  EXPECT_EQ(w.size(), QSize(1024, 768));
  std::vector<std::string> titles;
  std::map<std::string, std::vector<std::string>> menus;
  for (QAction* a : w.menuBar()->actions()) {
    titles.push_back(a->text().toStdString());
    // Menus are keyed by title with the ampersand removed, so "&File" is looked up as "File".
    menus[QString(a->text()).remove('&').toStdString()] = describe(a->menu());
    // Every top-level menu must have tear-off turned off.
    EXPECT_FALSE(a->menu()->isTearOffEnabled());
  }
  // The visible titles are File, Edit, ...; the ampersand marks the Alt letter.
  EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&Edit", "&View", "&Window", "&Help"}));
  EXPECT_EQ(menus["File"],
            (std::vector<std::string>{"New Project|Ctrl+N", "Open Project...|Ctrl+O", "Save Project|Ctrl+S",
                                      "Save Project As...|Ctrl+Shift+S", "---", "Recent Projects>", "---",
                                      "Export to QIRO...|Ctrl+E", "---", "Exit"}));
  EXPECT_EQ(menus["Edit"], (std::vector<std::string>{"Undo|Ctrl+Z|disabled", "Redo|Ctrl+Shift+Z|disabled"}));
  EXPECT_EQ(menus["View"],
            (std::vector<std::string>{"Audio Sources|check", "Spatial Positioning|check", "Spatial Audio Player|check",
                                      "Audio Processing|check", "Transport|check", "---", "Layout Presets>"}));
  EXPECT_EQ(menus["Window"], (std::vector<std::string>{"Reset Panel Positions", "Save Layout"}));
  EXPECT_EQ(menus["Help"], (std::vector<std::string>{"Getting Started", "About QIRO Studio"}));
  QMenu* presets = view_entry(w, "Layout Presets")->menu();
  EXPECT_EQ(describe(presets), (std::vector<std::string>{"Default Layout", "Compact Layout", "Wide Layout", "---",
                                                         "Hide All Panels", "Show All Panels"}));
}

TEST_F(MainWindowTest, EveryShortcutReachesItsCommand) {
  RecordingWindow w;
  // Undo and Redo start disabled (as the menu tree test shows), and a disabled action ignores its
  // shortcut, so both are enabled by hand here.
  w.edit_menu()->actions()[0]->setEnabled(true);
  w.edit_menu()->actions()[1]->setEnabled(true);
  w.show();
  w.activateWindow();
  // Key clicks only reach the shortcuts of the active window, so the test waits until the window
  // is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* command;
  };
  // Shift on N, O, E and R still reaches the plain command, whereas Shift changes Z to redo and S
  // to save_project_as.
  const Case cases[] = {
      {Qt::Key_Z, Qt::ControlModifier, "undo"},
      {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "redo"},
      {Qt::Key_N, Qt::ControlModifier, "new_project"},
      {Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier, "new_project"},
      {Qt::Key_O, Qt::ControlModifier, "open_project"},
      {Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier, "open_project"},
      {Qt::Key_S, Qt::ControlModifier, "save_project"},
      {Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, "save_project_as"},
      {Qt::Key_E, Qt::ControlModifier, "export_qiro"},
      {Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier, "export_qiro"},
      {Qt::Key_Space, Qt::NoModifier, "toggle_playback"},
      {Qt::Key_R, Qt::NoModifier, "stop_audio"},
      {Qt::Key_R, Qt::ShiftModifier, "stop_audio"},
  };
  for (const Case& c : cases) {
    w.calls.clear();
    QTest::keyClick(&w, c.key, c.modifiers);
    EXPECT_EQ(w.calls, std::vector<std::string>{c.command}) << c.command << " " << c.key;
  }
  // F1 opens the help as a child dialog of the window, which is found, checked and closed so it
  // does not stay open.
  QTest::keyClick(&w, Qt::Key_F1);
  const auto dialogs = w.findChildren<QDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_EQ(dialogs[0]->windowTitle(), "QIRO Studio - Help");
  EXPECT_EQ(dialogs[0]->size(), QSize(700, 600));
  dialogs[0]->close();
}

TEST_F(MainWindowTest, AltAndTheTitleLetterOpenEachMenu) {
  ModularMainWindow w(missing_icon());
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  const std::pair<Qt::Key, const char*> cases[] = {
      {Qt::Key_F, "&File"}, {Qt::Key_E, "&Edit"}, {Qt::Key_V, "&View"}, {Qt::Key_W, "&Window"}, {Qt::Key_H, "&Help"}};
  for (const auto& [key, title] : cases) {
    QMenu* menu = nullptr;
    for (QAction* a : w.menuBar()->actions())
      if (a->text() == title) menu = a->menu();
    ASSERT_NE(menu, nullptr) << title;
    QTest::keyClick(&w, key, Qt::AltModifier);
    EXPECT_TRUE(menu->isVisible()) << title;
    // Hidden again so that only the next key press can make the next menu visible.
    menu->hide();
  }
}

TEST_F(MainWindowTest, StatusBarFieldsAndReset) {
  ModularMainWindow w(missing_icon());
  EXPECT_EQ(w.status_label()->text(), "Ready");
  EXPECT_EQ(w.format_label()->text(), "");
  EXPECT_EQ(w.source_count_label()->text(), "0 sources");
  std::vector<std::pair<int, std::function<void()>>> scheduled;
  // The scheduler captures each reset task with its delay instead of starting a timer, so the test
  // runs the tasks by hand.
  w.set_scheduler([&](int delay_ms, std::function<void()> task) { scheduled.emplace_back(delay_ms, std::move(task)); });
  w.update_status("Project saved");
  w.update_status("Exported");  // every message schedules its own reset
  EXPECT_EQ(w.status_label()->text(), "Exported");
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0].first, 3000);
  EXPECT_EQ(scheduled[1].first, 3000);
  // Running the first task resets to Ready although a later message is showing: each reset clears
  // whatever text is there.
  scheduled[0].second();
  EXPECT_EQ(w.status_label()->text(), "Ready");
}

TEST_F(MainWindowTest, SourceCountTextFollowsTheScene) {
  ModularMainWindow w(missing_icon());
  const auto wav = home.path() / "tick.wav";
  testing::write_sine_file(wav, 0.01, 1, 8000);
  const char* expected[] = {"0 sources", "1 source", "2 sources"};
  std::vector<std::string> ids;
  for (int n = 0; n < 3; ++n) {
    // The source is added from the second pass on, so passes 0, 1 and 2 see 0, 1 and 2 sources,
    // checking both the singular and the plural wording.
    if (n > 0) ids.push_back(w.scene().add_source(wav.string(), "tick", {0.0, 0.0, 0.0}).value());
    QCoreApplication::processEvents();
    EXPECT_EQ(w.source_count_label()->text(), expected[n]);
  }
  // Removing a source updates the count through the same queued path as adding one.
  w.scene().remove_source(ids[0]);
  QCoreApplication::processEvents();
  EXPECT_EQ(w.source_count_label()->text(), "1 source");
}

TEST_F(MainWindowTest, PanelsAreCreatedOnFirstUseAndCheckMarksFollowVisibility) {
  ModularMainWindow w(missing_icon());
  QAction* sources = view_entry(w, "Audio Sources");
  EXPECT_FALSE(w.is_panel_created("audio_sources"));
  // Triggering the View entry creates the panel on first use and shows it; the second trigger only
  // hides it.
  sources->trigger();
  ASSERT_TRUE(w.is_panel_created("audio_sources"));
  DockablePanel* panel = w.audio_sources_panel();
  EXPECT_EQ(panel->title(), "Audio Sources");
  EXPECT_TRUE(panel->is_visible());
  EXPECT_TRUE(sources->isChecked());
  sources->trigger();
  EXPECT_FALSE(panel->is_visible());
  EXPECT_FALSE(sources->isChecked());
  EXPECT_EQ(w.audio_sources_panel(), panel);  // created once

  w.lazy_toggle_panel("audio_sources");
  // Closing the panel's own top-level window must also clear the View check mark.
  panel->window()->close();  // the panel's own close button
  EXPECT_FALSE(sources->isChecked());
  w.show_all_panels();
  EXPECT_TRUE(sources->isChecked());
  w.hide_all_panels();
  EXPECT_FALSE(sources->isChecked());
  EXPECT_FALSE(w.get_panel_visibility_var("audio_sources")->isChecked());
  // An unknown id creates nothing.
  w.create_panel("no_such_panel");
  EXPECT_FALSE(w.is_panel_created("no_such_panel"));
}

TEST_F(MainWindowTest, PresetsBeforeAnyPanelChangeNothing) {
  ModularMainWindow w(missing_icon());
  // Counting top-level widgets shows that the presets create no panel windows when no panel
  // exists.
  const auto windows_before = QApplication::topLevelWidgets().size();
  w.setup_default_layout();
  w.setup_compact_layout();
  w.setup_wide_layout();
  w.show_all_panels();
  w.hide_all_panels();
  w.reset_panel_positions();
  for (const char* id : {"audio_sources", "source_properties", "spatial_player", "transport", "audio_processing"})
    EXPECT_FALSE(w.is_panel_created(id)) << id;
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windows_before);
  // With no panels created, none of these calls writes the layout file.
  EXPECT_FALSE(std::filesystem::exists(layout_file()));
}

TEST_F(MainWindowTest, PresetsPlaceCreatedPanels) {
  ModularMainWindow w(missing_icon());
  for (const char* id : {"audio_sources", "audio_processing", "transport"}) w.lazy_toggle_panel(id);
  w.setup_default_layout();
  EXPECT_EQ(w.audio_sources_panel()->get_geometry(), (PanelGeometry{50, 100, 350, 500}));
  EXPECT_EQ(w.transport_panel()->get_geometry(), (PanelGeometry{420, 720, 700, 150}));
  // The default preset hides the processing panel; the wide preset shows it again.
  EXPECT_FALSE(w.audio_processing_panel()->is_visible());
  w.setup_wide_layout();
  EXPECT_TRUE(w.audio_processing_panel()->is_visible());
  EXPECT_EQ(w.audio_processing_panel()->get_geometry(), (PanelGeometry{1740, 100, 450, 500}));
  // The wide preset does not move the transport, which keeps the default preset's place.
  EXPECT_EQ(w.transport_panel()->get_geometry(), (PanelGeometry{420, 720, 700, 150}));  // kept
  w.reset_panel_positions();
  // After reset the processing panel takes the fixed reset geometry, which differs in y and height
  // from the wide one.
  EXPECT_EQ(w.audio_processing_panel()->get_geometry(), (PanelGeometry{400, 300, 450, 650}));
}

TEST_F(MainWindowTest, EachPresetShowsHidesAndPlacesEveryCreatedPanel) {
  ModularMainWindow w(missing_icon());
  const char* ids[] = {"audio_sources", "source_properties", "spatial_player", "transport", "audio_processing"};
  for (const char* id : ids) w.lazy_toggle_panel(id);
  using Placements = std::map<std::string, std::optional<PanelGeometry>>;  // none: hidden
  struct Case {
    const char* name;
    void (ModularMainWindow::*apply)();
    const char* record;  // none: the preset logs nothing
    Placements expected;
  };
  // Applied in this order: the wide preset keeps the transport where compact put it.
  const Case cases[] = {
      {"default",
       &ModularMainWindow::setup_default_layout,
       "Setting up default layout",
       {{"audio_sources", PanelGeometry{50, 100, 350, 500}},
        {"source_properties", PanelGeometry{1140, 100, 320, 400}},
        {"spatial_player", PanelGeometry{420, 100, 700, 600}},
        {"transport", PanelGeometry{420, 720, 700, 150}},
        {"audio_processing", std::nullopt}}},
      {"compact",
       &ModularMainWindow::setup_compact_layout,
       "Setting up compact layout",
       {{"audio_sources", PanelGeometry{50, 100, 300, 450}},
        {"source_properties", std::nullopt},
        {"spatial_player", PanelGeometry{370, 100, 600, 500}},
        {"transport", PanelGeometry{370, 620, 600, 130}},
        {"audio_processing", std::nullopt}}},
      {"wide",
       &ModularMainWindow::setup_wide_layout,
       nullptr,
       {{"audio_sources", PanelGeometry{50, 100, 350, 600}},
        {"source_properties", PanelGeometry{1420, 100, 300, 400}},
        {"spatial_player", PanelGeometry{600, 100, 800, 600}},
        {"transport", PanelGeometry{370, 620, 600, 130}},
        {"audio_processing", PanelGeometry{1740, 100, 450, 500}}}},
  };
  // The cases run in order on one window, so each preset starts from the previous one's
  // placements; that is how wide ends up with compact's transport.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedLogCapture capture;
    (w.*c.apply)();
    // Only the default and compact presets log a record; for wide the window's logger must stay
    // silent.
    if (c.record != nullptr)
      EXPECT_TRUE(capture.contains(Level::Info, c.record));
    else
      EXPECT_TRUE(capture.messages("gui.modular_main_window").empty());
    for (const auto& [id, geometry] : c.expected) {
      DockablePanel* panel = w.panel_slot(QString::fromStdString(id));
      EXPECT_EQ(panel->is_visible(), geometry.has_value()) << id;
      EXPECT_EQ(w.get_panel_visibility_var(QString::fromStdString(id))->isChecked(), geometry.has_value()) << id;
      if (geometry) {
        EXPECT_EQ(panel->get_geometry(), *geometry) << id;
      }
    }
  }
}

TEST_F(MainWindowTest, SavedVisibleStateShowsThePanelWhenCreated) {
  // The layout file is written before the window exists, so the saved state is in place when the
  // panel is first created.
  std::filesystem::create_directories(layout_file().parent_path());
  write_file_atomically(layout_file(),
                        R"({"spatial_player": {"visible": true, "x": 30, "y": 40, "width": 500, "height": 300}})");
  ModularMainWindow w(missing_icon());
  w.lazy_toggle_panel("spatial_player");
  EXPECT_TRUE(w.spatial_player_panel()->is_visible());
  EXPECT_EQ(w.spatial_player_panel()->get_geometry(), (PanelGeometry{30, 40, 500, 300}));
  EXPECT_TRUE(w.get_panel_visibility_var("spatial_player")->isChecked());
}

TEST_F(MainWindowTest, IconRecordsForPresentMissingAndBrokenFiles) {
  testing::TempDir dir;
  testing::write_bytes(dir / "broken.png", "not a png");
  struct Case {
    std::filesystem::path path;
    Level level;
    std::string record;
  };
  // The icon shipped in the source tree, found through the build's source directory.
  const std::filesystem::path present = std::filesystem::path(QIRO_SOURCE_DIR) / "assets" / "qiro-icon.png";
  // The present icon comes last: it also becomes every later window's default.
  const Case cases[] = {
      {missing_icon(), Level::Warning, "Icon file not found at " + missing_icon().string()},
      {dir / "broken.png", Level::Warning, "Could not set application icon: "},
      {present, Level::Info, "Application icon set from " + present.string()},
  };
  // Clears the application-wide icon so that a failed load really leaves the window icon null
  // rather than inheriting an earlier default.
  QApplication::setWindowIcon(QIcon());
  for (const Case& c : cases) {
    log::ScopedLogCapture capture;
    ModularMainWindow w(c.path);
    EXPECT_TRUE(capture.contains(c.level, c.record)) << c.record;
    // Only the case that logs at Info loaded an icon; both warning cases must leave the window
    // icon null.
    EXPECT_EQ(w.windowIcon().isNull(), c.level != Level::Info) << c.record;
  }
}

TEST_F(MainWindowTest, ConstructionRecordsAndDefaultLayout) {
  log::ScopedLogCapture capture;
  ModularMainWindow w(missing_icon());
  const auto messages = capture.messages("gui.modular_main_window");
  // Gives messages.size() when the text is absent, so the last comparison below also proves the
  // default-layout record was logged.
  auto index_of = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  EXPECT_LT(index_of("Using drag-and-drop capable root window"),
            index_of("Panel system initialized - panels will load on demand"));
  EXPECT_LT(index_of("Panel system initialized - panels will load on demand"), index_of("Setting up default layout"));
  EXPECT_LT(index_of("Setting up default layout"), static_cast<std::ptrdiff_t>(messages.size()));
}

TEST_F(MainWindowTest, EditMenuFollowsUndoAndRedo) {
  ModularMainWindow w(missing_icon());
  const auto wav = home.path() / "kick.wav";
  testing::write_sine_file(wav, 0.1, 1, 8000);
  const std::string kick = w.scene().add_source(wav.string(), "Kick", {0.0, 0.0, 0.0}).value();
  w.scene().move_source(kick, {1.0, 0.0, 0.0});
  QCoreApplication::processEvents();  // the menu update is queued on the GUI thread
  // After one add and one move, Undo is labelled with the latest action and Redo stays disabled
  // until something is undone.
  EXPECT_EQ(describe(w.edit_menu()),
            (std::vector<std::string>{"Undo Move Source|Ctrl+Z", "Redo|Ctrl+Shift+Z|disabled"}));
  log::ScopedLogCapture capture;
  w.undo();
  EXPECT_TRUE(capture.contains(Level::Info, "Undid: Move Source"));
  QCoreApplication::processEvents();
  // Undoing the move turns it into the Redo label, and the Undo label falls back to the add.
  EXPECT_EQ(describe(w.edit_menu()),
            (std::vector<std::string>{"Undo Add Source|Ctrl+Z", "Redo Move Source|Ctrl+Shift+Z"}));
  w.redo();
  EXPECT_TRUE(capture.contains(Level::Info, "Redid: Move Source"));
  QCoreApplication::processEvents();
  EXPECT_EQ(describe(w.edit_menu())[0], "Undo Move Source|Ctrl+Z");
}

TEST_F(MainWindowTest, TransportHooksDriveTheRegistryAndThePanel) {
  TransportWindow w;
  w.lazy_toggle_panel("transport");
  FakeTransport* t = w.fake();
  ASSERT_NE(t, nullptr);
  // Creating the panel must hand it every hook; a missing one would make the calls below fail.
  ASSERT_TRUE(t->hooks.play && t->hooks.pause && t->hooks.stop && t->hooks.on_timeline_change);
  log::ScopedLogCapture capture;
  t->hooks.play();
  EXPECT_TRUE(t->playing);
  EXPECT_TRUE(capture.contains("Audio playing"));
  t->current = 12.0;
  w.toggle_playback();  // playing: stops, not pauses
  EXPECT_FALSE(t->playing);
  EXPECT_EQ(t->timeline, 0.0);
  EXPECT_EQ(t->current, 0.0);  // stop rewinds the time too
  EXPECT_TRUE(capture.contains("Audio stopped"));
  w.toggle_playback();
  EXPECT_TRUE(t->playing);
  t->hooks.pause();
  EXPECT_FALSE(t->playing);

  // With total_time 0 a percentage has nothing to scale, so the current time stays put.
  t->hooks.on_timeline_change(50);  // no duration yet: nothing moves
  EXPECT_EQ(t->current, 0.0);
  t->total = 90.0;
  // 50 percent of a 90 s total moves the time to 45 s.
  t->hooks.on_timeline_change(50);
  EXPECT_DOUBLE_EQ(t->current, 45.0);
  // A position of 30 s against the 90 s total puts the timeline at 30 / 90 × 100 ≈ 33.33 percent.
  w.on_playback_position_update(30.0);
  EXPECT_DOUBLE_EQ(t->timeline, 100.0 / 3.0);
  EXPECT_DOUBLE_EQ(t->current, 30.0);
  // The scene has no sources here, so the duration pushed to the panel is 0.
  w.update_duration();
  EXPECT_EQ(t->duration, 0.0);
}

// A 16-bit mono PCM WAV file of `frames` silent frames at 48000 Hz.
void write_silent_wav(const std::filesystem::path& path, std::uint32_t frames) {
  // Writes the lowest `bytes` bytes of value, least significant first, which is the byte order the
  // WAV header uses.
  auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  // Two bytes per frame for 16-bit mono; 48000 frames give 96000 data bytes and a RIFF size of 36
  // + 96000 = 96036.
  const std::uint32_t data_bytes = frames * 2;
  std::string wav = "RIFF";
  le(wav, 36 + data_bytes, 4);
  wav += "WAVEfmt ";
  le(wav, 16, 4);
  le(wav, 1, 2);      // PCM
  le(wav, 1, 2);      // mono
  le(wav, 48000, 4);  // rate
  // 48000 frames per second times 2 bytes per frame.
  le(wav, 96000, 4);  // bytes per second
  le(wav, 2, 2);      // block align
  le(wav, 16, 2);     // bits
  wav += "data";
  le(wav, data_bytes, 4);
  wav.append(data_bytes, '\0');
  testing::write_bytes(path, wav);
}

TEST_F(MainWindowTest, EditedAudioReachesTheRegistryAndTheTransportDuration) {
  TransportWindow w;
  w.lazy_toggle_panel("transport");
  const auto wav = home.path() / "tone.wav";
  write_silent_wav(wav, 48000);
  const std::optional<std::string> id = w.scene().add_source(wav.string(), "tone", {0.0, 2.0, 0.0});
  ASSERT_TRUE(id.has_value());
  // 48000 frames at 48000 Hz give the 1.0 s duration the transport receives when the source is
  // added.
  EXPECT_DOUBLE_EQ(w.fake()->duration, 1.0);

  // 96000 samples at the same 48000 Hz give the 2.0 s expected below.
  const AudioBufferPtr longer = AudioBuffer::make_1d(std::vector<double>(96000, 0.0));
  ASSERT_TRUE(w.scene().replace_audio(*id, longer));
  AudioSource* source = w.audio_engine()->get_source(*id);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->audio_data, longer);
  EXPECT_DOUBLE_EQ(source->duration, 2.0);
  EXPECT_EQ(source->frames, 96000);
  EXPECT_DOUBLE_EQ(w.fake()->duration, 2.0);
  // Undoing the replacement restores the 1.0 s buffer in both the engine's source and the
  // transport's duration.
  ASSERT_TRUE(w.scene().undo());
  EXPECT_DOUBLE_EQ(w.audio_engine()->get_source(*id)->duration, 1.0);
  EXPECT_DOUBLE_EQ(w.fake()->duration, 1.0);
}

// The transport plays the scene through the same engine as the player,
// whose panel never opened: Play opens a stream, the time follows the clock.
TEST_F(MainWindowTest, TransportPlaysTheSceneWithoutThePlayerPanel) {
  ModularMainWindow w(missing_icon());
  const auto wav = home.path() / "tone.wav";
  // 96000 frames at 48000 Hz give a 2 s file, shown as "0:02" in the time label.
  write_silent_wav(wav, 96000);
  ASSERT_TRUE(w.scene().add_source(wav.string(), "tone", {0.0, 0.0, 2.0}).has_value());
  w.create_panel("transport");
  auto* panel = dynamic_cast<TransportPanel*>(w.transport_panel());
  ASSERT_NE(panel, nullptr);
  panel->show();
  ASSERT_TRUE(panel->play_button()->isEnabled());

  QTest::mouseClick(panel->play_button(), Qt::LeftButton);
  ASSERT_EQ(fake_output.open_stream_count(), 1);
  EXPECT_TRUE(fake_output.streams.back()->started);
  EXPECT_TRUE(w.playback().is_playing());
  EXPECT_EQ(panel->play_button()->text(), " Pause");
  // 60 blocks of 1024 frames are 61440 frames, 1.28 s at 48000 Hz, which the label shows as 0:01.
  for (int i = 0; i < 60; ++i) fake_output.render(1024);  // 1.28 s
  // Waits three timer periods so the periodic time update has run at least once after the
  // rendering.
  QTest::qWait(3 * ModularMainWindow::kTimeIntervalMs);
  EXPECT_EQ(panel->time_label()->text(), "0:01 / 0:02");

  QTest::mouseClick(panel->play_button(), Qt::LeftButton);
  EXPECT_FALSE(w.playback().is_playing());
  EXPECT_EQ(panel->play_button()->text(), " Play");
  // Stop rewinds to 0 even while paused.
  QTest::mouseClick(panel->stop_button(), Qt::LeftButton);
  EXPECT_EQ(w.playback().time(), 0.0);
  EXPECT_EQ(panel->time_label()->text(), "0:00 / 0:02");
  EXPECT_EQ(w.spatial_player_panel(), nullptr);
}

TEST_F(MainWindowTest, WithoutAnOutputDeviceTheTransportCannotPlayAndSaysWhy) {
  // Removes the fake output device before the window is built, so the transport starts with
  // playback unavailable.
  fake_output.device.reset();
  ModularMainWindow w(missing_icon());
  w.create_panel("transport");
  auto* panel = dynamic_cast<TransportPanel*>(w.transport_panel());
  ASSERT_NE(panel, nullptr);
  panel->show();
  EXPECT_FALSE(panel->play_button()->isEnabled());
  EXPECT_EQ(panel->play_button()->toolTip(), "No audio output device: playback is unavailable");
  // Calling play directly must also do nothing without a device.
  w.play_audio();
  EXPECT_FALSE(w.playback().is_playing());
  EXPECT_EQ(panel->play_button()->text(), " Play");
}

TEST_F(MainWindowTest, SpaceWithoutTransportDoesNothing) {
  ModularMainWindow w(missing_icon());
  log::ScopedLogCapture capture;
  // No transport panel was created, so toggling playback neither plays nor logs.
  w.toggle_playback();
  EXPECT_FALSE(capture.contains("Audio playing"));
}

TEST_F(MainWindowTest, ClosingSavesTheLayoutHidesThePanelsAndEndsWithZero) {
  ModularMainWindow w(missing_icon());
  w.lazy_toggle_panel("audio_sources");
  // The close is queued for when run() has started its event loop; closing ends that loop and
  // run() returns 0.
  QTimer::singleShot(0, &w, [&] { w.close(); });
  EXPECT_EQ(w.run(), 0);
  EXPECT_FALSE(w.audio_sources_panel()->is_visible());
  const Value layout = json_loads(read_file(layout_file()));
  // The layout records the panel as visible, so it was written before the close hid the panels.
  EXPECT_EQ(*layout.get("audio_sources")->get("visible"), Value(true));  // saved before the hides
  EXPECT_TRUE(boxes.requests.empty());                                   // nothing unsaved: no question
}

TEST_F(MainWindowTest, UnsavedChangesQuestionCanKeepTheWindowOpen) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
  };
  // Yes saves a never-saved project through the save box, here cancelled.
  const Case cases[] = {{"cancel", std::nullopt}, {"yes but the save fails", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.requests.clear();
    boxes.yes_no_cancel_answers = {c.answer};
    ModularMainWindow w(missing_icon());
    w.project_manager()->mark_modified();
    bool still_open = false;
    // The close is refused, so the loop keeps running; the second timer checks that the window is
    // still visible and ends the loop itself.
    QTimer::singleShot(0, &w, [&] { w.close(); });
    QTimer::singleShot(20, &w, [&] {
      still_open = w.isVisible();
      QCoreApplication::exit(0);
    });
    EXPECT_EQ(w.run(), 0);
    EXPECT_TRUE(still_open);
    // Only the Yes case reaches a second box, the save-as one.
    ASSERT_EQ(boxes.requests.size(), c.answer ? 2u : 1u);
    EXPECT_EQ(boxes.requests[0].title, "Unsaved Changes");
    EXPECT_EQ(boxes.requests[0].text, "Save changes before closing?");
    if (c.answer) {
      EXPECT_EQ(boxes.requests[1].title, "Save QIRO Project As");
    }
    // A refused close must not save the layout.
    EXPECT_FALSE(std::filesystem::exists(layout_file()));
  }
}

// File > Exit runs the close button's procedure: the question, whose Cancel
// keeps the program running, then the layout save and an orderly stop.
TEST_F(MainWindowTest, ExitAsksAboutUnsavedChangesAndCancelKeepsTheProgramRunning) {
  // An empty answer is Cancel and false is No; No lets Exit end the loop with 0, while Cancel
  // leaves it to the 20 ms timer's 7.
  for (const std::optional<bool> answer : {std::optional<bool>(), std::optional<bool>(false)}) {
    SCOPED_TRACE(answer ? "No" : "Cancel");
    boxes.requests.clear();
    boxes.yes_no_cancel_answers = {answer};
    ModularMainWindow w(missing_icon());
    w.project_manager()->mark_modified();
    QAction* exit = nullptr;
    // File is the first menu-bar entry.
    for (QAction* a : w.menuBar()->actions()[0]->menu()->actions())
      if (a->text() == "Exit") exit = a;
    ASSERT_NE(exit, nullptr);
    QTimer::singleShot(0, exit, &QAction::trigger);
    QTimer::singleShot(20, &w, [] { QCoreApplication::exit(7); });  // reached only when Exit did not end the loop
    EXPECT_EQ(w.run(), answer ? 0 : 7);
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Save changes before closing?");
    // The layout is saved only when Exit went through, and the file is removed so the next pass
    // starts without one.
    EXPECT_EQ(std::filesystem::exists(layout_file()), answer.has_value());
    std::filesystem::remove(layout_file());
  }
}

TEST_F(MainWindowTest, HelpDialogIsCentredModalAndHoldsTheGuide) {
  ModularMainWindow w(missing_icon());
  w.show_help();
  const auto dialogs = w.findChildren<QDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  QDialog* help = dialogs[0];
  EXPECT_TRUE(help->isModal());
  const QSize screen = w.screen()->size();
  // The dialog is 700 by 600, so centring subtracts half of each, 350 and 300, from the screen's
  // centre.
  EXPECT_EQ(help->pos(), QPoint(screen.width() / 2 - 350, screen.height() / 2 - 300));
  const auto texts = help->findChildren<QTextEdit*>();
  ASSERT_EQ(texts.size(), 1);
  EXPECT_TRUE(texts[0]->isReadOnly());
  const QString guide = texts[0]->toPlainText();
  EXPECT_TRUE(
      guide.startsWith("Getting Started with QIRO Studio\n\n1. LOAD AUDIO FILES\n"
                       "   \u2022 View \u2192 Audio Sources to open the sources panel\n"));
  EXPECT_TRUE(guide.contains("   \u2022 Ctrl+Shift+Z: Redo last undone action\n"));
  EXPECT_TRUE(guide.endsWith("Wide Layout: Spread across large screen\n\nPress F1 anytime to show this help."));
  help->close();
}

TEST_F(MainWindowTest, AboutBoxText) {
  ModularMainWindow w(missing_icon());
  w.show_about();
  // The about text goes through the recording dialog backend as an info box, so no real window
  // opens.
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "info");
  EXPECT_EQ(boxes.requests[0].title, "About QIRO Studio");
  EXPECT_TRUE(
      boxes.requests[0].text.startsWith("QIRO Studio v1.0\n\nRevolutionary Spatial Audio Creation Software\n\n"
                                        "Create interactive audio experiences where listeners \ncan walk"));
  EXPECT_TRUE(boxes.requests[0].text.endsWith(
      QString::fromUtf8("\U0001F3B5 The spatial audio revolution starts here \U0001F3B5")));
}

}  // namespace
}  // namespace qiro::gui
