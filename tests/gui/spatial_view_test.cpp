/*
 * Tests the spatial view's source records and the path one position change takes through the
 * window. The view's record is updated first, then the state manager's SOURCE_POSITION_CHANGED
 * subscribers run, and only then is the player panel given the position and a render request; the
 * audio engine's source moves as well. PlayerWindow makes create_panel("spatial_player") build a
 * FakePlayer, which logs each call together with the view's stored position at that moment, so the
 * order can be read back afterwards. The fixture gives each test a fresh state manager and routes
 * audio output, dialogs and the home directory to test doubles. The last test uses a bare view
 * with no window.
 */
#include "gui/spatial_view.h"

#include <gtest/gtest.h>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/error_dialogs.h"
#include "gui/modular_main_window.h"
#include "gui_test_environment.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

using log::Level;

// Debug records of the view are part of what it promises.
class ViewDebugLog : public ::testing::Environment {
 public:
  // Raises this logger to Debug for the whole run, so that ScopedLogCapture can see the
  // Debug-level "Position updated" record the tests check.
  void SetUp() override { log::set_level("gui.spatial_view", Level::Debug); }
};
// The comma expression registers the environment during static initialisation, before any test
// runs. googletest takes ownership of the object and calls its SetUp before the tests.
const bool kViewDebugLog = (::testing::AddGlobalTestEnvironment(new ViewDebugLog), true);

// A spatial player stand-in that records what reaches it, and what the
// view's record held at that moment.
class FakePlayer : public DockablePanel, public SpatialPlayerLink {
 public:
  FakePlayer(QWidget* parent, SpatialView* view)
      : DockablePanel("spatial_player", "Spatial Audio Player", parent, false), view_(view) {}
  std::vector<std::string> calls;
  // Each entry joins the id, the position passed in and the position the view already holds for
  // that id. Equal values show the view's record was written before the player was told. at()
  // throws if the view has no record for the id.
  void update_source_position(const std::string& source_id, const Value& position) override {
    calls.push_back("update " + source_id + " " + position.repr() + " view " +
                    view_->sources.at(source_id).position.repr());
  }
  void request_render() override { calls.push_back("render"); }

 private:
  // Not owned; it points at the window's view and is set once in the constructor.
  SpatialView* view_;
};

class PlayerWindow : public ModularMainWindow {
 public:
  PlayerWindow() : ModularMainWindow("/no/such/icon.png") {}
  // dynamic_cast gives null when the panel held by the window is not a FakePlayer.
  FakePlayer* player() const { return dynamic_cast<FakePlayer*>(spatial_player_panel()); }

 protected:
  // Only the "spatial_player" id is redirected. Its FakePlayer is bound to this window's view so
  // it can read records, and every other id goes to the normal factory.
  DockablePanel* make_panel(const QString& panel_id) override {
    if (panel_id == "spatial_player") return new FakePlayer(this, spatial_view());
    return ModularMainWindow::make_panel(panel_id);
  }
};

class SpatialViewTest : public ::testing::Test {
 protected:
  // The state manager is shared by the whole process, so each test starts from a reset one.
  SpatialViewTest() { reset_state_manager_for_testing(); }
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  // Declared after fake_output, so it is built after the output it routes to and destroyed before
  // it; use_boxes follows boxes for the same reason.
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};

  // Writes a 0.1 s mono 48 kHz sine named after the source. Adding it through the bridge gives
  // back the new source id, and the view's record takes its name from the file, as the first test
  // checks with "kick".
  std::string add_tone(PlayerWindow& w, const std::string& name) {
    const auto path = home.path() / (name + ".wav");
    testing::write_sine_file(path, 0.1, 1, 48000);
    return w.audio_bridge()->add_audio_to_project(path.string()).value();
  }
};

TEST_F(SpatialViewTest, StoreAddsAndRemovesRecordsAndTheWindowOwnsTheView) {
  PlayerWindow w;
  SpatialView* view = w.spatial_view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->audio_engine, w.audio_engine());
  const std::string id = add_tone(w, "kick");
  ASSERT_TRUE(view->sources.contains(id));
  EXPECT_EQ(view->sources.at(id).name, "kick");
  EXPECT_EQ(view->sources.at(id).volume, 1.0);
  w.audio_bridge()->remove_source(id);
  EXPECT_FALSE(view->sources.contains(id));
}

TEST_F(SpatialViewTest, PositionFansOutToRecordThenRegistryThenPlayer) {
  PlayerWindow w;
  w.create_panel("spatial_player");
  const std::string id = add_tone(w, "pad");
  std::vector<std::string> seen_by_subscriber;
  // The callback records the view's position and how many calls the player has received at the
  // moment the event fires. The expected "player calls 0" shows subscribers run after the record
  // changes and before the player hears of it.
  state_manager().subscribe(
      StateEvent::SOURCE_POSITION_CHANGED, StateCallback(this, "probe", [&](const StateChange& change) {
        seen_by_subscriber.push_back(w.spatial_view()->sources.at(*change.source_id).position.repr() +
                                     " player calls " + std::to_string(w.player()->calls.size()));
      }));
  log::ScopedLogCapture capture;
  w.spatial_view()->update_source_position(id, Value::position(1.0, 2.0, 3.0));

  EXPECT_EQ(seen_by_subscriber, std::vector<std::string>{"(1.0, 2.0, 3.0) player calls 0"});
  EXPECT_EQ(w.player()->calls,
            (std::vector<std::string>{"update " + id + " (1.0, 2.0, 3.0) view (1.0, 2.0, 3.0)", "render"}));
  EXPECT_EQ(w.audio_engine()->get_source(id)->position, (std::array<double, 3>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(capture.contains(Level::Debug, "Position updated: " + id + " \u2192 (1.0, 2.0, 3.0)"));
  // The same owner and name with an empty function are enough to unsubscribe, so the subscription
  // is matched by those two values.
  state_manager().unsubscribe(StateEvent::SOURCE_POSITION_CHANGED, StateCallback(this, "probe", {}));
}

TEST_F(SpatialViewTest, UnknownIdWarnsAndReachesNeitherRegistryNorPlayer) {
  PlayerWindow w;
  w.create_panel("spatial_player");
  int events = 0;
  state_manager().subscribe(StateEvent::SOURCE_POSITION_CHANGED,
                            StateCallback(this, "probe", [&](const StateChange&) { ++events; }));
  log::ScopedLogCapture capture;
  // An id with no record logs a warning and stops there. No event fires, the player gets no call,
  // and no record is created for it.
  w.spatial_view()->update_source_position("ghost", Value::position(1.0, 0.0, 0.0));
  EXPECT_TRUE(capture.contains(Level::Warning, "Source ghost not found in spatial view"));
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(w.player()->calls.empty());
  EXPECT_FALSE(w.spatial_view()->sources.contains("ghost"));
  state_manager().unsubscribe(StateEvent::SOURCE_POSITION_CHANGED, StateCallback(this, "probe", {}));
}

TEST_F(SpatialViewTest, WithoutPlayerTheRecordAndRegistryStillMove) {
  PlayerWindow w;
  const std::string id = add_tone(w, "voice");
  // No player panel was created, yet the view's record and the engine's source both take the new
  // position.
  w.spatial_view()->update_source_position(id, Value::position(-2.0, 0.0, 1.5));
  EXPECT_EQ(w.spatial_view()->sources.at(id).position.repr(), "(-2.0, 0.0, 1.5)");
  EXPECT_EQ(w.audio_engine()->get_source(id)->position, (std::array<double, 3>{-2.0, 0.0, 1.5}));
}

TEST(SpatialViewModel, RenameSelectionAndListener) {
  // A view built without a window, so no state manager, engine or player is involved.
  SpatialView view;
  EXPECT_EQ(view.get_listener_position().repr(), "(0.0, 0.0, 0.0)");
  view.add_source("a", "Kick", Value::position(1.0, 0.0, 0.0));
  view.add_source("b", "Bass");
  // A source added without a position gets a default that prints as "(0, 0, 0)", unlike the "(0.0,
  // 0.0, 0.0)" of the default listener.
  EXPECT_EQ(view.sources.at("b").position.repr(), "(0, 0, 0)");
  view.sources.at("a").volume = 0.5;

  log::ScopedLogCapture capture;
  // Renaming changes only the name, keeping position and volume. The unknown id adds no message to
  // this logger, so exactly one message is expected.
  view.rename_source("a", "Snare");
  view.rename_source("ghost", "Nobody");
  EXPECT_EQ(view.sources.at("a").name, "Snare");
  EXPECT_EQ(view.sources.at("a").position.repr(), "(1.0, 0.0, 0.0)");
  EXPECT_EQ(view.sources.at("a").volume, 0.5);
  EXPECT_EQ(capture.messages("gui.spatial_view"),
            std::vector<std::string>{"Spatial view: renamed source 'Kick' to 'Snare'"});

  view.select_source("a");
  // Removing a source that is not selected leaves the selection alone. Removing the selected one
  // clears it, and selecting an id that has no record is still stored.
  view.remove_source("b");
  EXPECT_EQ(view.selected_source, std::optional<std::string>("a"));
  view.remove_source("a");
  EXPECT_FALSE(view.selected_source.has_value());
  view.select_source("unknown");
  EXPECT_EQ(view.selected_source, std::optional<std::string>("unknown"));

  std::vector<double> seen;
  // Only listener_y is watched. A single 2.5 shows that setting the whole position emits y's
  // change exactly once.
  QObject::connect(&view.listener_y, &ObservableReal::changed, [&](double v) { seen.push_back(v); });
  view.set_listener_position(1.0, 2.5, -3.0);
  EXPECT_EQ(view.get_listener_position().repr(), "(1.0, 2.5, -3.0)");
  EXPECT_EQ(seen, std::vector<double>{2.5});
  EXPECT_TRUE(capture.contains(Level::Info, "Setting listener spawn position to (1.0, 2.5, -3.0)"));
}

}  // namespace
}  // namespace qiro::gui
