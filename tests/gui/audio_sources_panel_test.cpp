/*
 * Drives AudioSourcesPanel inside a ModularMainWindow subclass whose transport is replaced by a
 * fake that records every duration handed to it. The fixture resets the global state manager,
 * raises the panel's log level, points home at a temporary directory, sends audio to a fake output
 * and routes every dialog through a RecordingDialogBackend, which answers from queued replies and
 * records each request. Tests act through buttons, mouse and key events, drops and direct
 * SceneModel calls, then compare the panel's rows with the scene, the sampler store, the engine's
 * registry and the SceneModel events an EventLog collects. The last tests run the real NameDialog
 * to check its placement, keys and modal use.
 */
#include "gui/panels/audio_sources_panel.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/state_manager.h"
#include "gui/drag_drop.h"
#include "gui/error_dialogs.h"
#include "gui/modular_main_window.h"
#include "gui/name_dialog.h"
#include "gui/theme.h"
#include "gui/transport_link.h"
#include "gui_test_environment.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

using log::Level;

// Records the durations the main window hands to the transport.
class FakeTransport : public DockablePanel, public TransportControls {
 public:
  explicit FakeTransport(QWidget* parent) : DockablePanel("transport", "Transport", parent, false) {}
  // One entry per set_duration call in call order; tests compare the count before and after an
  // action rather than the values.
  std::vector<double> durations;
  // The remaining overrides do nothing or return fixed values, so the window can talk to the
  // transport without any playback.
  void set_hooks(Hooks) override {}
  bool is_playing() const override { return false; }
  void show_playing(bool) override {}
  double total_time() const override { return 0.0; }
  void set_current_time(double) override {}
  void set_timeline(double) override {}
  void update_time_display() override {}
  void set_duration(double seconds) override { durations.push_back(seconds); }
};

class SourcesWindow : public ModularMainWindow {
 public:
  // The transport panel is created up front so transport() finds the FakeTransport before any
  // source is added.
  SourcesWindow() : ModularMainWindow("/no/such/icon.png") { create_panel("transport"); }
  // dynamic_cast yields nullptr when the panel has not been made or is of another type, which the
  // tests assert against.
  FakeTransport* transport() const { return dynamic_cast<FakeTransport*>(transport_panel()); }
  AudioSourcesPanel* sources() const { return dynamic_cast<AudioSourcesPanel*>(audio_sources_panel()); }
  // Opens the panel as View -> Audio Sources does.
  AudioSourcesPanel* open_sources() {
    // Toggling is the path that builds the panel and its content on first use; the
    // never-shown-panel test shows rows appear only then.
    lazy_toggle_panel("audio_sources");
    return sources();
  }

 protected:
  // Factory hook used by create_panel: only "transport" gets the fake, every other id falls
  // through to the window's own panels.
  DockablePanel* make_panel(const QString& panel_id) override {
    if (panel_id == "transport") return new FakeTransport(this);
    return ModularMainWindow::make_panel(panel_id);
  }
};

// Every event the scene announces, as "kind id {data}".
class EventLog {
 public:
  // Subscribes a callback named "probe" for each listed event. Only changes whose component is
  // "SceneModel" are kept, so emissions from other components are ignored, and each becomes one
  // line such as "source_removed <id> {'name': 'b', 'index': 1}", with "-" when there is no source
  // id.
  explicit EventLog(std::initializer_list<StateEvent> events) : events_(events) {
    for (StateEvent event : events_)
      state_manager().subscribe(event, StateCallback(this, "probe", [this](const StateChange& change) {
                                  if (change.component != std::optional<std::string>("SceneModel")) return;
                                  lines.push_back(std::string(event_value(change.event_type)) + " " +
                                                  change.source_id.value_or("-") + " " + Value(change.data).repr());
                                }));
  }
  ~EventLog() {
    // The callbacks capture this, so they are removed here, by the same owner and name with an
    // empty function, before the log dies while the global state manager lives on.
    for (StateEvent event : events_) state_manager().unsubscribe(event, StateCallback(this, "probe", {}));
  }
  // Lines in the order the scene emitted them; tests compare the whole vector, so any extra
  // emission fails the check.
  std::vector<std::string> lines;

 private:
  std::vector<StateEvent> events_;
};

class AudioSourcesPanelTest : public ::testing::Test {
 protected:
  AudioSourcesPanelTest() {
    // Clears subscriptions and undo history left by earlier tests in the shared state manager.
    reset_state_manager_for_testing();
    log::set_level("gui.panels.audio_sources_panel", Level::Debug);
  }
  // Restores Info because the level is kept per logger name and would otherwise carry into later
  // tests.
  ~AudioSourcesPanelTest() override { log::set_level("gui.panels.audio_sources_panel", Level::Info); }

  // Members are built in declaration order, so fake_output and boxes exist before the scoped
  // redirects that point at them and outlive them on destruction.
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};

  // Writes a short sine file under the temporary home and returns its path; the 0.1 s default
  // shows as "0:00" in the duration column.
  QString tone(const std::string& file_name, double seconds = 0.1, int rate = 8000) {
    const auto path = home.path() / file_name;
    testing::write_sine_file(path, seconds, 1, rate);
    return QString::fromStdString(path.string());
  }

  // "name | duration | position" per row, top to bottom.
  static std::vector<std::string> rows(const AudioSourcesPanel& panel) {
    std::vector<std::string> out;
    QTreeWidget* tree = panel.tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* row = tree->topLevelItem(i);
      out.push_back((row->text(0) + " | " + row->text(1) + " | " + row->text(2)).toStdString());
    }
    return out;
  }

  // The names the rows show, top to bottom.
  static std::vector<std::string> names(const AudioSourcesPanel& panel) {
    std::vector<std::string> out;
    // The tree is checked for nullptr on each pass because it exists only once the panel's content
    // is built; a never-built panel yields no names.
    for (int i = 0; panel.tree() != nullptr && i < panel.tree()->topLevelItemCount(); ++i)
      out.push_back(panel.tree()->topLevelItem(i)->text(0).toStdString());
    return out;
  }

  static std::vector<std::string> scene_names(const SceneModel& scene) {
    std::vector<std::string> out;
    for (const SceneSource& source : scene.sources()) out.push_back(source.name);
    return out;
  }

  // at() throws on an index past the end, so a missing source fails loudly instead of reading
  // garbage.
  static std::string id_at(const SceneModel& scene, std::size_t index) { return scene.sources().at(index).id; }

  // Adds files with the given typed names (none: the dialog was cancelled).
  static void add_named(AudioSourcesPanel& panel, RecordingDialogBackend& boxes,
                        const std::vector<std::pair<QString, std::optional<QString>>>& files) {
    // Each reply is queued just before its add_source, so that add's name prompt consumes it;
    // std::nullopt answers as if the dialog were cancelled.
    for (const auto& [path, typed] : files) {
      boxes.text_answers.push_back(typed);
      panel.add_source(path);
    }
  }

  static void select_row(AudioSourcesPanel& panel, int index) {
    // Making a row current selects it as a click would; the remove test shows the scene's
    // selection follows.
    panel.tree()->setCurrentItem(panel.tree()->topLevelItem(index));
  }

  static std::string stored_name(SamplerBridge& store, const std::string& id) {
    // Dereferences both lookups, so it expects the store to hold the source and a name entry for
    // it.
    return store.get_source_info(id)->get("name")->str();
  }
};

// ------------------------------------------------------------------ adds

TEST_F(AudioSourcesPanelTest, SevenAddsUseTheTypedNameOrTheStemAndWalkThePlacementRing) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  ASSERT_NE(panel, nullptr);
  // Cancelled, blank and empty answers fall back to the file stem with only the last extension
  // dropped ("snare.take2"); a typed name is kept with its surrounding blanks ("  Kick  "), unlike
  // rename, which trims. Durations 75.9, 59.99 and 600 s read 1:15, 0:59 and 10:00.
  const std::vector<std::pair<QString, std::optional<QString>>> files{
      {tone("kick.wav"), std::nullopt},           {tone("snare.take2.wav"), QString("   ")},
      {tone("hat.wav"), QString("  Kick  ")},     {tone("pad.wav", 75.9), QString("")},
      {tone("bass.wav", 59.99), QString("Bass")}, {tone("voice.wav", 600), QString("Lead vocal")},
      {tone("seventh.wav"), std::nullopt}};
  const std::size_t durations_before = w.transport()->durations.size();
  add_named(*panel, boxes, files);

  // Placement walks a six-slot ring, so the seventh add lands on the first slot again at 3.0, 0.0,
  // 0.0.
  EXPECT_EQ(rows(*panel), (std::vector<std::string>{
                              "kick | 0:00 | 3.0, 0.0, 0.0",
                              "snare.take2 | 0:00 | 1.5, 1.0, 2.6",
                              "  Kick   | 0:00 | -1.5, -0.5, 2.6",
                              "pad | 1:15 | -3.0, 0.0, 0.0",
                              "Bass | 0:59 | -1.5, 1.0, -2.6",
                              "Lead vocal | 10:00 | 1.5, -0.5, -2.6",
                              "seventh | 0:00 | 3.0, 0.0, 0.0",
                          }));
  // Every add asks for a name, cancelled or not, proposing the stem and parented to the panel's
  // window.
  ASSERT_EQ(boxes.requests.size(), 7u);
  EXPECT_EQ(boxes.requests[1].kind, "text");
  EXPECT_EQ(boxes.requests[1].title, "Source Name");
  EXPECT_EQ(boxes.requests[1].text, "Name for this audio source:");
  EXPECT_EQ(boxes.requests[1].proposal, "snare.take2");
  EXPECT_EQ(boxes.requests[1].parent, panel->window());

  // The rows, the scene, the store and the registry agree; the rows keep the scene's order.
  const std::vector<SceneSource>& scene = w.scene().sources();
  ASSERT_EQ(scene.size(), 7u);
  EXPECT_EQ(names(*panel), scene_names(w.scene()));
  for (std::size_t i = 0; i < scene.size(); ++i) {
    const SceneSource& source = scene[i];
    EXPECT_EQ(stored_name(*w.audio_bridge(), source.id), source.name);
    EXPECT_EQ(w.audio_engine()->get_source(source.id)->position, source.position);
    // Column 0's tooltip carries the full file path from the scene.
    EXPECT_EQ(panel->tree()->topLevelItem(static_cast<int>(i))->toolTip(0).toStdString(), source.filepath);
  }
  EXPECT_EQ(scene[3].filepath, (home.path() / "pad.wav").string());
  // Clear needs only rows; remove also needs a selection, and no row is selected after adds.
  EXPECT_TRUE(panel->clear_button()->isEnabled());
  EXPECT_FALSE(panel->remove_button()->isEnabled());
  // The transport learns every new length.
  EXPECT_EQ(w.transport()->durations.size() - durations_before, 7u);
}

TEST_F(AudioSourcesPanelTest, PlacementRingAndTexts) {
  // default_position(n) repeats with period 6: n = 6 gives slot 0 and n = 7 gives slot 1.
  const std::array<double, 3> ring[] = {{3.0, 0.0, 0.0},   {1.5, 1.0, 2.6},   {-1.5, -0.5, 2.6}, {-3.0, 0.0, 0.0},
                                        {-1.5, 1.0, -2.6}, {1.5, -0.5, -2.6}, {3.0, 0.0, 0.0},   {1.5, 1.0, 2.6}};
  for (std::size_t n = 0; n < std::size(ring); ++n) EXPECT_EQ(AudioSourcesPanel::default_position(n), ring[n]) << n;
  // Minutes are not folded into hours (3600 s reads 60:00) and seconds are dropped rather than
  // rounded (59.99 reads 0:59).
  const std::pair<double, const char*> durations[] = {
      {0, "0:00"}, {59.99, "0:59"}, {75.9, "1:15"}, {900, "15:00"}, {3600, "60:00"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(AudioSourcesPanel::format_duration(seconds), text);
  EXPECT_EQ(AudioSourcesPanel::format_position({1.5, 1.0, 2.55}), "1.5, 1.0, 2.5");  // binary 2.5499...
  // One decimal per axis; -0.04 rounds to "-0.0", keeping its sign.
  EXPECT_EQ(AudioSourcesPanel::format_position({-0.04, 0.0, 12.0}), "-0.0, 0.0, 12.0");
}

TEST_F(AudioSourcesPanelTest, AFileThatDoesNotLoadChangesNothing) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  add_named(*panel, boxes, {{tone("a.wav"), std::nullopt}, {tone("b.wav"), std::nullopt}});
  select_row(*panel, 1);
  const auto bad = home.path() / "broken.wav";
  // A RIFF/WAVE header followed by text, so the file looks like audio by name and header but
  // cannot be decoded.
  testing::write_bytes(bad, "RIFF....WAVEthis is not audio");
  const std::vector<std::string> before = rows(*panel);
  boxes.requests.clear();

  log::ScopedLogCapture capture;
  // The name prompt comes first and the error box follows the failed load; the result is
  // std::nullopt and rows, current row and all three button states are left as they were.
  EXPECT_EQ(panel->add_source(QString::fromStdString(bad.string())), std::nullopt);
  ASSERT_EQ(boxes.requests.size(), 2u);
  EXPECT_EQ(boxes.requests[0].kind, "text");
  EXPECT_EQ(boxes.requests[1].kind, "error");
  EXPECT_EQ(boxes.requests[1].title, "Cannot Load Audio File");
  EXPECT_TRUE(capture.contains(Level::Error, "Failed to load " + bad.string()));
  EXPECT_EQ(rows(*panel), before);
  EXPECT_EQ(panel->tree()->currentItem(), panel->tree()->topLevelItem(1));
  EXPECT_TRUE(panel->remove_button()->isEnabled());
  EXPECT_TRUE(panel->rename_button()->isEnabled());
  EXPECT_TRUE(panel->clear_button()->isEnabled());

  panel->add_source(tone("c.wav"));  // the ring goes on where it was
  // With a and b in slots 0 and 1, the failed load consumed no slot, so c takes slot 2.
  EXPECT_EQ(rows(*panel).back(), "c | 0:00 | -1.5, -0.5, 2.6");
}

TEST_F(AudioSourcesPanelTest, BatchShowsProgressPerFileAndClosesItsDialog) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  const QStringList files{tone("a.wav"), tone("b.wav"), tone("c.wav")};
  boxes.file_answers = {files};
  std::vector<std::string> progress_at_prompt;
  // Runs as each request is recorded: at every name prompt it reads the second label of the
  // visible "Loading Audio Files" window, or "?" if there is none, to show the progress text is
  // updated before each file's prompt.
  boxes.on_request = [&](const RecordingDialogBackend::Request& request) {
    if (request.kind != "text") return;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->windowTitle() != "Loading Audio Files" || !top->isVisible()) continue;
      const auto labels = top->findChildren<QLabel*>();
      // Progress reads "Loading file i of n..." followed by the file name on its own line.
      progress_at_prompt.push_back(labels.size() > 1 ? labels[1]->text().toStdString() : "?");
    }
  };
  panel->add_button()->click();

  ASSERT_FALSE(boxes.requests.empty());
  EXPECT_EQ(boxes.requests[0].kind, "open");
  EXPECT_EQ(boxes.requests[0].title, "Select Audio Files");
  EXPECT_EQ(boxes.requests[0].text,
            "Audio Files (*.wav *.mp3 *.flac *.ogg *.m4a);;WAV files (*.wav);;MP3 files (*.mp3);;"
            "FLAC files (*.flac);;All files (*)");
  EXPECT_EQ(progress_at_prompt,
            (std::vector<std::string>{"Loading file 1 of 3...\na.wav", "Loading file 2 of 3...\nb.wav",
                                      "Loading file 3 of 3...\nc.wav"}));
  EXPECT_EQ(names(*panel), (std::vector<std::string>{"a", "b", "c"}));
  // No top-level widget with that title remains once the batch is done, hidden or not.
  for (QWidget* top : QApplication::topLevelWidgets()) EXPECT_NE(top->windowTitle(), "Loading Audio Files");

  boxes.requests.clear();
  // One open-file answer with an empty list stands for a cancelled file box: only that request is
  // made and the scene keeps its three sources.
  boxes.file_answers = {{}};
  panel->add_sources();  // a cancelled file box adds nothing
  EXPECT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(w.scene().sources().size(), 3u);
}

TEST_F(AudioSourcesPanelTest, DropsAreLoadedAfterTheDropEventAndAnEmptyDropIsReported) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  // The drop handler lives inside the content frame, so it exists only once the panel is shown.
  auto* drop = panel->content_frame()->findChild<DragDropHandler*>();
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(panel->hint_label()->text(), "  (or drag files here)");
  const auto notes = home.path() / "notes.txt";
  testing::write_bytes(notes, "text");

  log::ScopedLogCapture capture;
  // The text file is filtered out, so the log reports one file; loading waits for the event loop,
  // which is why the scene is still empty here.
  drop->handle_drop({tone("drum.wav"), QString::fromStdString(notes.string())});
  EXPECT_TRUE(w.scene().sources().empty());  // not inside the drop event
  QCoreApplication::processEvents();
  EXPECT_EQ(names(*panel), std::vector<std::string>{"drum"});
  EXPECT_TRUE(capture.contains(Level::Info, "Files dropped: 1 files"));

  drop->handle_drop({QString::fromStdString(notes.string())});
  QCoreApplication::processEvents();
  EXPECT_EQ(w.scene().sources().size(), 1u);
  // A drop with no supported file adds nothing and reports it on the window's status label.
  EXPECT_TRUE(w.status_label()->text().startsWith("No supported audio files in that drop"));
}

// ---------------------------------------------------------------- rename

TEST_F(AudioSourcesPanelTest, RenameTable) {
  struct Case {
    const char* label;
    std::optional<QString> typed;
    std::vector<std::string> names_after;
    bool renamed;
    bool duplicate_warning;
  };
  const std::vector<std::string> unchanged{"Kick", "Snare", "Hat"};
  // Rename trims the typed text, treats an unchanged, empty, blank or cancelled answer as no
  // rename, accepts a change of case only even though another source differs just by case, and
  // refuses an exact duplicate with a warning box and no change.
  const Case cases[] = {
      {"trimmed", QString("  Bass  "), {"Bass", "Snare", "Hat"}, true, false},
      {"same name", QString("Kick"), unchanged, false, false},
      {"same name with blanks", QString(" Kick "), unchanged, false, false},
      {"empty", QString(""), unchanged, false, false},
      {"blank", QString("   "), unchanged, false, false},
      {"cancelled", std::nullopt, unchanged, false, false},
      {"case only", QString("snare"), {"snare", "Snare", "Hat"}, true, false},
      {"duplicate", QString("Snare"), unchanged, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts from a clean state manager and a new window, so an earlier row's renames and
    // subscriptions cannot leak into it.
    reset_state_manager_for_testing();
    SourcesWindow w;
    AudioSourcesPanel* panel = w.open_sources();
    add_named(*panel, boxes,
              {{tone("k.wav"), QString("Kick")}, {tone("s.wav"), QString("Snare")}, {tone("h.wav"), QString("Hat")}});
    select_row(*panel, 0);
    const std::string id = id_at(w.scene(), 0);
    boxes.requests.clear();
    boxes.text_answers = {c.typed};
    // Created after the adds, so only the rename's event is collected; it is also declared after w
    // and so is destroyed first.
    EventLog events{StateEvent::SOURCE_RENAMED};

    panel->rename_button()->click();

    ASSERT_FALSE(boxes.requests.empty());
    EXPECT_EQ(boxes.requests[0].title, "Rename Source");
    EXPECT_EQ(boxes.requests[0].text, "Enter new name for source:");
    EXPECT_EQ(boxes.requests[0].proposal, "Kick");
    EXPECT_EQ(names(*panel), c.names_after);
    EXPECT_EQ(panel->tree()->topLevelItem(0)->text(0).toStdString(), c.names_after[0]);
    EXPECT_EQ(stored_name(*w.audio_bridge(), id), c.names_after[0]);
    EXPECT_EQ(scene_names(w.scene()), c.names_after);
    // A real rename emits exactly one SceneModel event carrying old and new names; any refusal
    // emits none.
    if (c.renamed)
      EXPECT_EQ(events.lines, std::vector<std::string>{"source_renamed " + id + " {'old_name': 'Kick', 'new_name': '" +
                                                       c.names_after[0] + "'}"});
    else
      EXPECT_TRUE(events.lines.empty());
    if (c.duplicate_warning) {
      ASSERT_EQ(boxes.requests.size(), 2u);
      EXPECT_EQ(boxes.requests[1].kind, "warning");
      EXPECT_EQ(boxes.requests[1].title, "Duplicate Name");
      EXPECT_EQ(boxes.requests[1].text, "A source named 'Snare' already exists. Please choose a different name.");
    } else {
      EXPECT_EQ(boxes.requests.size(), 1u);
    }
  }
}

TEST_F(AudioSourcesPanelTest, DoubleClickAndF2RenameTheRowUnderThePointerOrTheSelectedOne) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  add_named(*panel, boxes, {{tone("a.wav"), std::nullopt}, {tone("b.wav"), std::nullopt}});
  QTreeWidget* tree = panel->tree();
  boxes.requests.clear();

  boxes.text_answers = {QString("Second")};
  const QRect second = tree->visualItemRect(tree->topLevelItem(1));
  // What the window system delivers for a double click: the second press
  // comes with a double-click event.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, second.center());
  QTest::mousePress(tree->viewport(), Qt::LeftButton, {}, second.center());
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, second.center());
  QTest::mouseRelease(tree->viewport(), Qt::LeftButton, {}, second.center());
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].proposal, "b");
  EXPECT_EQ(names(*panel), (std::vector<std::string>{"a", "Second"}));

  panel->window()->activateWindow();
  // Key events reach the tree only once its window is active, so F2 would otherwise do nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel->window()));
  select_row(*panel, 0);
  boxes.text_answers = {QString("First")};
  // F2 renames the current row, proposing its name "a".
  QTest::keyClick(tree, Qt::Key_F2);
  ASSERT_EQ(boxes.requests.size(), 2u);
  EXPECT_EQ(boxes.requests[1].proposal, "a");
  EXPECT_EQ(names(*panel), (std::vector<std::string>{"First", "Second"}));
}

// ------------------------------------------------ remove, clear, rapid adds

TEST_F(AudioSourcesPanelTest, RemoveTakesTheSourceOutOfEveryPlace) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  add_named(*panel, boxes,
            {{tone("a.wav"), std::nullopt}, {tone("b.wav"), std::nullopt}, {tone("c.wav"), std::nullopt}});
  select_row(*panel, 1);
  const std::string id = id_at(w.scene(), 1);
  EXPECT_EQ(panel->selected_source_id(), id);
  EXPECT_EQ(w.scene().selection(), id);
  const std::size_t durations_before = w.transport()->durations.size();
  EventLog events{StateEvent::SOURCE_REMOVED};

  // Removing drops the source from the sampler store, the engine registry and the scene, clears
  // both selections and emits one removal carrying the name and former index.
  panel->remove_button()->click();

  EXPECT_FALSE(w.audio_bridge()->has_sample(id));
  EXPECT_EQ(w.audio_engine()->get_source(id), nullptr);
  EXPECT_EQ(w.scene().find(id), nullptr);
  EXPECT_EQ(w.scene().selection(), std::nullopt);
  EXPECT_EQ(events.lines, std::vector<std::string>{"source_removed " + id + " {'name': 'b', 'index': 1}"});
  EXPECT_EQ(names(*panel), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(panel->tree()->selectedItems().isEmpty());
  EXPECT_EQ(panel->selected_source_id(), std::nullopt);
  EXPECT_FALSE(panel->remove_button()->isEnabled());
  EXPECT_FALSE(panel->rename_button()->isEnabled());
  EXPECT_TRUE(panel->clear_button()->isEnabled());
  // Only growth is checked, since removal may report more than one new length to the transport.
  EXPECT_GT(w.transport()->durations.size(), durations_before);

  // With no row selected the call returns without touching the scene.
  panel->remove_source();  // nothing selected: nothing happens
  EXPECT_EQ(w.scene().sources().size(), 2u);
}

TEST_F(AudioSourcesPanelTest, ClearAllEmptiesStoreRegistryAndListInOneAnnouncement) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  add_named(*panel, boxes,
            {{tone("a.wav"), std::nullopt}, {tone("b.wav"), std::nullopt}, {tone("c.wav"), std::nullopt}});
  select_row(*panel, 2);
  std::vector<std::string> ids;
  for (const SceneSource& source : w.scene().sources()) ids.push_back(source.id);
  EventLog events{StateEvent::SOURCE_REMOVED};

  // Clearing empties store, registry, scene and tree, then emits a single removal with no source
  // id and every id in scene order under source_ids.
  panel->clear_button()->click();

  EXPECT_TRUE(w.audio_bridge()->get_sources().empty());
  EXPECT_TRUE(w.audio_engine()->sources().empty());
  EXPECT_TRUE(w.scene().sources().empty());
  EXPECT_EQ(events.lines, std::vector<std::string>{"source_removed - {'source_ids': ['" + ids[0] + "', '" + ids[1] +
                                                   "', '" + ids[2] + "']}"});
  EXPECT_EQ(panel->tree()->topLevelItemCount(), 0);
  EXPECT_EQ(panel->selected_source_id(), std::nullopt);
  for (QPushButton* b : {panel->remove_button(), panel->clear_button(), panel->rename_button()})
    EXPECT_FALSE(b->isEnabled());

  // A manual refresh after clearing rebuilds nothing, so no stale rows come back.
  panel->manual_refresh_sources();
  EXPECT_EQ(panel->tree()->topLevelItemCount(), 0);
}

TEST_F(AudioSourcesPanelTest, AnAddInsertsItsRowAndLeavesTheOtherRowsAlone) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  add_named(*panel, boxes, {{tone("a.wav"), std::nullopt}, {tone("b.wav"), std::nullopt}});
  QTreeWidgetItem* first = panel->tree()->topLevelItem(0);
  QTreeWidgetItem* second = panel->tree()->topLevelItem(1);
  select_row(*panel, 1);

  // The add appends one item: the existing QTreeWidgetItem pointers stay at their places and the
  // selected row stays selected.
  panel->add_source(tone("c.wav"));
  EXPECT_EQ(panel->tree()->topLevelItem(0), first);
  EXPECT_EQ(panel->tree()->topLevelItem(1), second);
  EXPECT_TRUE(second->isSelected());
  EXPECT_EQ(rows(*panel).back(), "c | 0:00 | -1.5, -0.5, 2.6");

  // A removal made on the scene directly also drops only its own row; the old second item moves to
  // the top.
  w.scene().remove_source(id_at(w.scene(), 0));
  EXPECT_EQ(panel->tree()->topLevelItem(0), second);
  EXPECT_EQ(names(*panel), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(w.scene().undo());  // back at its place
  EXPECT_EQ(names(*panel), (std::vector<std::string>{"a", "b", "c"}));
}

// ------------------------------------------------------- events and menu

TEST_F(AudioSourcesPanelTest, PositionEventsRewriteOnlyTheirRowAndOnlyWhenTheTextChanges) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  add_named(*panel, boxes, {{tone("a.wav"), std::nullopt}, {tone("b.wav"), std::nullopt}});
  const std::string id = id_at(w.scene(), 1);
  // A move made on the scene reaches the panel's row through the state manager.
  w.scene().move_source(id, {1.0, 2.0, 3.0});
  EXPECT_EQ(panel->tree()->topLevelItem(1)->text(2), "1.0, 2.0, 3.0");

  const long long avoided = panel->updates_avoided();
  // 1.01 formats to the same "1.0, 2.0, 3.0", so the panel skips rewriting the cell and counts one
  // avoided update.
  w.scene().move_source(id, {1.01, 2.0, 3.0});  // same text
  EXPECT_EQ(panel->updates_avoided(), avoided + 1);

  const std::vector<std::string> before = rows(*panel);
  // A move for an id the panel does not show leaves every row as it was.
  state_manager().emit(StateEvent::SOURCE_POSITION_CHANGED, std::string("ghost"),
                       ValueMap{{"position", Value::position(9.0, 9.0, 9.0)}});
  EXPECT_EQ(rows(*panel), before);
  // Two undos revert both moves, back to ring slot 1, shown as "1.5, 1.0, 2.6".
  ASSERT_TRUE(w.scene().undo());
  ASSERT_TRUE(w.scene().undo());
  EXPECT_EQ(panel->tree()->topLevelItem(1)->text(2), "1.5, 1.0, 2.6");
}

TEST_F(AudioSourcesPanelTest, AnAudioEditAndItsUndoShowTheNewLength) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  add_named(*panel, boxes, {{tone("long.wav", 75.9), std::nullopt}});
  const std::string id = id_at(w.scene(), 0);
  const AudioBufferPtr audio = w.scene().audio(id);
  // The tone is written at 8000 samples per second, so 8000 * 30 samples is 30 s and the row reads
  // "0:30"; undoing restores 75.9 s, shown as "1:15".
  ASSERT_TRUE(w.scene().replace_audio(id, audio->slice(0, 8000 * 30)));  // trimmed to 30 s
  EXPECT_EQ(panel->tree()->topLevelItem(0)->text(1), "0:30");
  ASSERT_TRUE(w.scene().undo());
  EXPECT_EQ(panel->tree()->topLevelItem(0)->text(1), "1:15");
}

TEST_F(AudioSourcesPanelTest, ContextMenuOnlyOverARowWhichItSelects) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  add_named(*panel, boxes, {{tone("a.wav"), std::nullopt}, {tone("b.wav"), std::nullopt}});
  QTreeWidget* tree = panel->tree();
  const QRect first = tree->visualItemRect(tree->topLevelItem(0));
  const QRect second = tree->visualItemRect(tree->topLevelItem(1));
  const QPoint below(first.center().x(), second.bottom() + 20);
  select_row(*panel, 0);

  // Below the last row there is no item, so no menu is made and the current row stays the first.
  EXPECT_EQ(panel->context_menu_at(below), nullptr);
  QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, below);  // no menu, selection kept
  QTest::mouseClick(tree->viewport(), Qt::MiddleButton, {}, below);
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));

  // Right of the columns still counts: only the height matters.
  std::unique_ptr<QMenu> menu = panel->context_menu_at(QPoint(tree->viewport()->width() - 2, second.center().y()));
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(tree->topLevelItem(1)->isSelected());
  std::vector<std::string> entries;
  for (QAction* a : menu->actions()) entries.push_back(a->isSeparator() ? "---" : a->text().toStdString());
  EXPECT_EQ(entries, (std::vector<std::string>{"Rename", "Remove", "---", "Clear All Sources"}));
  EXPECT_FALSE(menu->isTearOffEnabled());
  // Entry 1 is Remove, which acts on the row the menu just selected, leaving only "a".
  menu->actions()[1]->trigger();
  EXPECT_EQ(names(*panel), std::vector<std::string>{"a"});
}

TEST_F(AudioSourcesPanelTest, TreeHeadingsWidthsAndOwnStyle) {
  SourcesWindow w;
  AudioSourcesPanel* panel = w.open_sources();
  QTreeWidget* tree = panel->tree();
  const QTreeWidgetItem* header = tree->headerItem();
  EXPECT_EQ(header->text(0), "Name");
  EXPECT_EQ(header->text(1), "Duration");
  EXPECT_EQ(header->text(2), "Position");
  // The duration column starts at 70 pixels, and a resize to 30 is clamped to 60.
  EXPECT_EQ(tree->header()->sectionSize(1), 70);
  tree->header()->resizeSection(1, 30);
  EXPECT_EQ(tree->header()->sectionSize(1), 60);  // the duration keeps its own minimum

  // Nothing is cut off at the default width: positions fit, no sideways scrolling.
  add_named(*panel, boxes,
            {{tone("a.wav"), std::nullopt}, {tone("b.wav"), std::nullopt}, {tone("c.wav"), std::nullopt}});
  w.scene().move_source(id_at(w.scene(), 0), {-10.0, -10.0, -10.0});
  QCoreApplication::processEvents();
  // The widest expected position text at the tree's font; the position column must hold it without
  // any sideways scrolling.
  const int widest = tree->fontMetrics().horizontalAdvance("-10.0, -10.0, -10.0");
  EXPECT_GE(tree->header()->sectionSize(2), widest);
  EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);
  // The tree is tagged with a named style and the application style sheet includes the theme's
  // list background.
  EXPECT_EQ(tree->property("qiroStyle").toString(), "Sources.Treeview");
  EXPECT_TRUE(qApp->styleSheet().contains(Theme::BACKGROUND_LISTBOX));
  EXPECT_EQ(panel->add_button()->text(), "Add Audio Files");
  EXPECT_EQ(panel->remove_button()->text(), "Remove");
  EXPECT_EQ(panel->clear_button()->text(), "Clear All");
  EXPECT_FALSE(panel->add_button()->icon().isNull());
  EXPECT_FALSE(panel->remove_button()->icon().isNull());
  // Add and Remove carry icons; Rename has none.
  EXPECT_TRUE(panel->rename_button()->icon().isNull());
  EXPECT_EQ(panel->default_width, 350);
  EXPECT_EQ(panel->default_height, 400);
}

// ------------------------------------------------------ never-shown panel

TEST_F(AudioSourcesPanelTest, NeverShownPanelDrawsTheSceneWhenItsContentIsBuilt) {
  SourcesWindow w;
  // Created but never shown, so it has no window and its content, tree included, is not built.
  w.create_panel("audio_sources");  // made, never shown
  AudioSourcesPanel* panel = w.sources();
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->window(), nullptr);

  SceneModel& scene = w.scene();
  const std::string a = scene.add_source(tone("a.wav").toStdString(), "a", {3.0, 0.0, 0.0}).value();
  const std::string b = scene.add_source(tone("b.wav").toStdString(), "b", {0.0, 2.0, 0.0}).value();
  scene.rename_source(a, "x");
  scene.move_source(b, {0.5, 0.0, -1.0});
  panel->manual_refresh_sources();
  // Both calls are made with no rows and so nothing selected; they must do nothing and not fail.
  panel->remove_source();           // no selection without rows
  panel->rename_selected_source();  // likewise
  scene.remove_source(a);
  scene.add_source(tone("c.wav").toStdString(), "c", {0.0, 2.0, 0.0});

  w.lazy_toggle_panel("audio_sources");  // the rows appear with the content
  ASSERT_NE(panel->tree(), nullptr);
  // Building the content draws the scene as it stands: a is gone, b shows its moved position, and
  // c keeps the position it was given rather than a ring slot.
  EXPECT_EQ(rows(*panel), (std::vector<std::string>{"b | 0:00 | 0.5, 0.0, -1.0", "c | 0:00 | 0.0, 2.0, 0.0"}));
  EXPECT_TRUE(panel->clear_button()->isEnabled());
}

TEST_F(AudioSourcesPanelTest, MuteAndSoloQueriesAnswerFromTheScene) {
  SourcesWindow w;
  w.create_panel("audio_sources");
  AudioSourcesPanel* panel = w.sources();
  // Unknown ids answer false and the sets start empty, all without the panel's content being
  // built.
  EXPECT_FALSE(panel->get_source_mute_state("x"));
  EXPECT_TRUE(panel->get_all_muted_sources().empty());
  const std::string a = w.scene().add_source(tone("a.wav").toStdString(), "a", {3.0, 0.0, 0.0}).value();
  const std::string b = w.scene().add_source(tone("b.wav").toStdString(), "b", {3.0, 0.0, 0.0}).value();
  w.scene().set_muted(a, true);
  w.scene().set_soloed(b, true);
  // Answers come from the scene's own mute and solo flags, set here without any panel interaction.
  EXPECT_TRUE(panel->get_source_mute_state(a));
  EXPECT_FALSE(panel->get_source_solo_state(a));
  EXPECT_TRUE(panel->get_source_solo_state(b));
  EXPECT_EQ(panel->get_all_muted_sources(), std::set<std::string>{a});
  EXPECT_EQ(panel->get_all_soloed_sources(), std::set<std::string>{b});
}

// -------------------------------------------------------- real name dialog

TEST_F(AudioSourcesPanelTest, NameDialogPlacementFollowsThePanel) {
  struct Case {
    QPoint panel_top_left;
    int panel_width;
    int offset;
    QPoint expected;
  };
  // The dialog is 400 wide: x = panel left + (panel width - 400) / 2 and y = max(50, panel top -
  // offset). Row one: 300 + (350 - 400) / 2 = 275 and 400 - 170 = 230; row four: 0 + (600 - 400) /
  // 2 = 100.
  const Case cases[] = {
      {{300, 400}, 350, 170, {275, 230}},  // centred above the panel
      {{300, 100}, 350, 170, {275, 50}},   // never above y 50
      {{300, 400}, 351, 150, {275, 250}},  // (351 - 400) / 2 rounds down
      {{0, 400}, 600, 170, {100, 230}},
  };
  for (const Case& c : cases) {
    // Fields as passed: title, prompt text, proposed name, dialog height (140, matching the 400 x
    // 140 size checked below) and the upward offset.
    TextPrompt prompt{"Source Name", "Name for this audio source:", "kick", 140, c.offset};
    EXPECT_EQ(NameDialog::placement(c.panel_top_left, c.panel_width, prompt), c.expected);
  }
}

TEST_F(AudioSourcesPanelTest, RealNameDialogReturnGivesTheTextEscapeAndCloseGiveNone) {
  QWidget panel_window(nullptr, Qt::Tool);
  panel_window.setGeometry(300, 400, 350, 400);
  panel_window.show();
  const TextPrompt prompt{"Source Name", "Name for this audio source:", "kick", 140, 170};

  enum class Ending { Return, Escape, Close };
  const std::pair<Ending, std::optional<QString>> cases[] = {
      {Ending::Return, QString("Bass drum")}, {Ending::Escape, std::nullopt}, {Ending::Close, std::nullopt}};
  for (const auto& [ending, expected] : cases) {
    NameDialog dialog(&panel_window, prompt);
    dialog.open();
    EXPECT_EQ(dialog.size(), QSize(400, 140));
    const QPoint frame = panel_window.frameGeometry().topLeft();
    // Placement is taken from the panel window's frame, not its client area; (350 - 400) / 2 gives
    // -25 exactly, so no rounding is involved.
    EXPECT_EQ(dialog.pos(), QPoint(frame.x() + (350 - 400) / 2, std::max(50, frame.y() - 170)));
    EXPECT_EQ(dialog.windowTitle(), "Source Name");
    EXPECT_EQ(dialog.entry()->text(), "kick");
    // The proposal starts fully selected, so typing replaces it instead of appending to it.
    EXPECT_EQ(dialog.entry()->selectedText(), "kick");
    EXPECT_TRUE(dialog.isModal());
    QTest::keyClicks(dialog.entry(), "Bass drum");  // replaces the selected proposal
    if (ending == Ending::Return) QTest::keyClick(dialog.entry(), Qt::Key_Return);
    if (ending == Ending::Escape) QTest::keyClick(dialog.entry(), Qt::Key_Escape);
    if (ending == Ending::Close) dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    // Return yields the typed text; Escape and closing the window both yield std::nullopt, and
    // each ending hides the dialog.
    EXPECT_EQ(dialog.answer(), expected);
  }
}

TEST_F(AudioSourcesPanelTest, StandardBackendRunsTheNameDialogModally) {
  // The standard backend shows real dialogs, so ask_text blocks in the dialog's own modal loop
  // until it ends.
  ScopedDialogBackend use_standard{standard_dialog_backend()};
  QWidget owner;
  owner.setGeometry(200, 300, 350, 400);
  owner.show();
  // A zero-delay timer runs inside that modal loop; it finds the active NameDialog, types "Pad"
  // and presses Return.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<NameDialog*>(QApplication::activeModalWidget());
    // If no modal NameDialog is active, any NameDialog found is rejected so ask_text returns and
    // the answer check fails instead of hanging.
    if (dialog == nullptr) {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<NameDialog*>(top)) d->reject();
      return;
    }
    // The height is 120 here, taken from the prompt passed to ask_text below.
    EXPECT_EQ(dialog->size(), QSize(400, 120));
    QTest::keyClicks(dialog->entry(), "Pad");
    QTest::keyClick(dialog->entry(), Qt::Key_Return);
  });
  const std::optional<QString> answer =
      ask_text({"Rename Source", "Enter new name for source:", "Old", 120, 150}, &owner);
  EXPECT_EQ(answer, QString("Pad"));
}

}  // namespace
}  // namespace qiro::gui
