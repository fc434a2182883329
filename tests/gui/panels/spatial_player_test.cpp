// The spatial player panel: frame scheduling, keys (also beside a real main
// window), mouse and wheel, scene refresh, moves heard without a restart,
// the gamepad's effect, overlays and the main window's wiring.
#include "gui/panels/spatial_player.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/base/logging.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/gui_test_environment.h"
#include "gui/modular_main_window.h"
#include "gui/panels/audio_sources_panel.h"
#include "gui/panels/source_properties_panel.h"
#include "integration/audio_edits.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "player_test_support.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"
#include "support/tone_analysis.h"

namespace qiro::gui {
namespace {

using log::Level;

// Tests the spatial player panel: frame scheduling, walking and looking by keys, mouse and wheel,
// dragging sources on the map, following scene edits, transport, renderer choice, overlays,
// gamepad, and how it works inside the main window. A ManualScheduler runs idle tasks and timers
// only when a test calls run_idle or advance, so frame counts and loop timing are deterministic. A
// fake audio output running at 48 kHz and a fake joystick library take the place of the real
// device and gamepad. The helpers build Qt events and deliver them synchronously with sendEvent.
// The PlayerDebugLog environment raises the player's log channel to Debug before any test runs, so
// the performance reports can be captured.
class PlayerDebugLog : public ::testing::Environment {
 public:
  void SetUp() override { log::set_level("gui.panels.spatial_player", Level::Debug); }
};
// The comma expression registers the environment during static initialisation, before
// RUN_ALL_TESTS; gtest takes ownership of the pointer.
const bool kPlayerDebugLog = (::testing::AddGlobalTestEnvironment(new PlayerDebugLog), true);

// The returned pointers point into the display list, so they stay valid only until the canvas
// rebuilds its items.
std::vector<const DisplayItem*> with_role(const DisplayList& items, ItemRole role) {
  std::vector<const DisplayItem*> found;
  for (const DisplayItem& item : items)
    if (item.role == role) found.push_back(&item);
  return found;
}

// Takes the last CompassText item as the degrees reading; an empty QString means no compass text
// was drawn.
QString compass_degrees(const PlayerCanvas& canvas) {
  const auto texts = with_role(canvas.items(), ItemRole::CompassText);
  return texts.empty() ? QString() : texts.back()->text;
}

// sendEvent delivers the event synchronously to the receiver, so the player has handled it before
// the next line runs, without an event loop.
void send(QObject* receiver, QEvent& event) { QApplication::sendEvent(receiver, &event); }

// The auto_repeat flag lets a test mimic the window system's repeated presses and releases for a
// held key.
void key(QWidget* canvas, QEvent::Type type, Qt::Key code, bool auto_repeat = false) {
  QKeyEvent event(type, code, Qt::NoModifier, QString(), auto_repeat);
  send(canvas, event);
}

// One press, one move with the left button held, and one release: the player sees the whole offset
// as a single drag step.
void drag(QWidget* canvas, QPointF from, QPointF to) {
  QMouseEvent press(QEvent::MouseButtonPress, from, canvas->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  send(canvas, press);
  QMouseEvent move(QEvent::MouseMove, to, canvas->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  send(canvas, move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, canvas->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  send(canvas, release);
}

void wheel(QWidget* canvas, QPoint angle, Qt::KeyboardModifiers modifiers) {
  const QPointF at(50, 50);
  // Only angleDelta is set (pixelDelta is empty), so the player reacts only to wheel angle,
  // horizontal or vertical.
  QWheelEvent event(at, canvas->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
  send(canvas, event);
}

// Left and right of the first frame the engine renders now.
std::pair<float, float> ears(NativeSpatialAudioEngine& engine) {
  // Renders 256 interleaved stereo frames and keeps the first pair; each call advances the
  // engine's playhead by 256 frames.
  std::vector<float> block(2 * 256);
  engine.render(block.data(), 256);
  return {block[0], block[1]};
}

// The constructor resets the global state manager so each test starts from an empty scene.
class SpatialPlayerTest : public ::testing::Test {
 protected:
  SpatialPlayerTest() { reset_state_manager_for_testing(); }

  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};
  testing::TestScene scene{home.path(), fake_output};
  testing::FakeJoystickLibrary joysticks;
  std::shared_ptr<testing::ManualScheduler> scheduler = std::make_shared<testing::ManualScheduler>();

  // Builds the player without a parent and without showing it, so there is no canvas and no
  // content yet.
  std::unique_ptr<SpatialPlayer> make_player() {
    return std::make_unique<SpatialPlayer>(scene.context(), nullptr, SpatialPlayerOptions{&joysticks, scheduler});
  }
  // Shown at its default size with its first frames drawn.
  std::unique_ptr<SpatialPlayer> open_player() {
    auto player = make_player();
    player->refresh_sources();
    player->show();
    scheduler->run_idle();
    // A width above 1 shows the canvas has been laid out, which the frame and layout-retry paths
    // depend on.
    EXPECT_GT(player->canvas()->width(), 1);
    return player;
  }
  // Runs the loop for `frames` loop frames.
  void loop(int frames) { scheduler->advance(static_cast<long long>(SpatialPlayer::kLoopIntervalMs) * frames); }
};

// -------------------------------------------------------------- scheduling

TEST_F(SpatialPlayerTest, RequestsMergeIntoOneFrameAndAStillSceneStopsTheLoop) {
  // A player that was never shown has no canvas, so a render request does not queue any idle task.
  auto headless = make_player();
  headless->request_render();
  EXPECT_EQ(scheduler->idle_tasks(), 0u);  // nothing to draw on yet

  auto player = open_player();
  const long long rendered = player->frames_rendered();
  const long long avoided = player->frames_avoided();
  // Five requests before the idle run merge into one idle task, so run_idle reports a single task
  // and exactly one new frame.
  for (int i = 0; i < 5; ++i) player->request_render();
  EXPECT_EQ(scheduler->run_idle(), 1);
  EXPECT_EQ(player->frames_rendered(), rendered + 1);
  EXPECT_EQ(player->frames_avoided(), avoided + 1);
  // A still scene needs no animation, so the loop stays unarmed and no timer is left pending.
  EXPECT_FALSE(player->loop_armed());
  EXPECT_EQ(scheduler->pending_timers(), 0);
  // An unchanged frame is not painted again.
  const std::size_t repaints = player->canvas()->repaints_requested();
  player->request_render();
  scheduler->run_idle();
  EXPECT_EQ(player->canvas()->repaints_requested(), repaints);
}

TEST_F(SpatialPlayerTest, ExtraRequestsWhileWalkingNeverStartASecondLoop) {
  auto player = open_player();
  // A held W arms the movement loop; the 20 extra requests below must reuse that loop rather than
  // add timers.
  key(player->canvas(), QEvent::KeyPress, Qt::Key_W);
  scheduler->run_idle();
  for (int i = 0; i < 20; ++i) {
    player->request_render();
    scheduler->run_idle();
  }
  EXPECT_TRUE(player->loop_armed());
  EXPECT_EQ(scheduler->pending_timers(), 1);
  EXPECT_EQ(player->listener_pos()[2], 0.0);  // steps come only from loop frames
  loop(10);
  // Ten loop frames at 0.15 m each give 1.5 m forward on z, and the engine's listener follows the
  // same amount.
  EXPECT_NEAR(player->listener_pos()[2], 1.5, 1e-12);
  EXPECT_NEAR(player->spatial_engine().get_listener_position()[2], 1.5, 1e-12);
  EXPECT_EQ(scheduler->pending_timers(), 1);
}

TEST_F(SpatialPlayerTest, UnlaidCanvasDrawsNothingAndRetriesIn50Ms) {
  auto player = open_player();
  // A 1×1 canvas counts as not laid out: no items are drawn and a single retry timer is armed.
  player->canvas()->resize(1, 1);
  scheduler->run_idle();
  EXPECT_TRUE(player->canvas()->items().empty());
  EXPECT_TRUE(player->layout_retry_armed());
  EXPECT_EQ(scheduler->pending_timers(), 1);
  const long long rendered = player->frames_rendered();
  // One millisecond before the retry is due, nothing has rendered; the resize before the last
  // millisecond lets the retry draw a full frame and disarm itself.
  scheduler->advance(SpatialPlayer::kLayoutRetryMs - 1);
  EXPECT_EQ(player->frames_rendered(), rendered);
  player->canvas()->resize(800, 600);
  scheduler->advance(1);
  EXPECT_FALSE(player->canvas()->items().empty());
  EXPECT_FALSE(player->layout_retry_armed());
}

// The parameter chooses how the keyboard is lost: a focus-out on the canvas or a deactivation of
// the player's window.
class HeldKeysReleaseTest : public SpatialPlayerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HeldKeysReleaseTest, LosingTheKeyboardStopsWalking) {
  auto player = open_player();
  key(player->canvas(), QEvent::KeyPress, Qt::Key_W);
  // The mouse press starts a drag, so the test can check that losing the keyboard also ends the
  // drag.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  send(player->canvas(), press);
  loop(1);
  // One loop frame with W held moves 0.15 m on z.
  EXPECT_NEAR(player->listener_pos()[2], 0.15, 1e-12);
  if (std::string(GetParam()) == "FocusOut") {
    QFocusEvent lost(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    send(player->canvas(), lost);
  } else {
    QEvent deactivated(QEvent::WindowDeactivate);
    send(player->window(), deactivated);
  }
  // Either event clears every held key and the drag, so five more loop frames leave the position
  // at 0.15 and the loop stops.
  EXPECT_TRUE(player->keys_pressed().empty());
  EXPECT_FALSE(player->mouse_dragging());
  loop(5);
  EXPECT_NEAR(player->listener_pos()[2], 0.15, 1e-12);
  EXPECT_FALSE(player->loop_armed());
}

INSTANTIATE_TEST_SUITE_P(SpatialPlayer, HeldKeysReleaseTest, ::testing::Values("FocusOut", "WindowDeactivate"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(SpatialPlayerTest, PerformanceIsReportedAtTheFirstFrameAndEvery30Seconds) {
  log::ScopedLogCapture capture;
  auto player = open_player();
  // The first frame is reported right away; with nothing avoided yet, the efficiency is 0.0%.
  EXPECT_TRUE(
      capture.contains(Level::Debug, "Immersive Player Performance: 1 frames rendered, 0 avoided (0.0% efficiency)"));
  for (int i = 0; i < 3; ++i) {
    player->request_render();
    scheduler->run_idle();
  }
  capture.clear();
  // Exactly 30000 ms after the report, a new frame logs nothing, because the interval must be
  // strictly longer than 30 s.
  scheduler->advance(30000);
  player->request_render();
  scheduler->run_idle();
  EXPECT_TRUE(capture.messages("gui.panels.spatial_player").empty());  // not more than 30 s yet
  scheduler->advance(1);
  // Since the first report: every frame after the first, and every avoided one.
  const long long rendered = player->frames_rendered();
  const long long avoided = player->frames_avoided();
  player->request_render();
  scheduler->run_idle();
  // The efficiency is 100 × avoided / (rendered + avoided); for example, 4 rendered and 4 avoided
  // gives 50.0%.
  EXPECT_TRUE(capture.contains(
      Level::Debug, fmt::format("Immersive Player Performance: {} frames rendered, {} avoided ({:.1f}% efficiency)",
                                rendered, avoided, 100.0 * avoided / (rendered + avoided))));
}

// -------------------------------------------------------------------- keys

struct WalkCase {
  // label names the instantiation; keys are pressed together; step is the expected (x, y, z)
  // movement per loop frame.
  const char* label;
  std::vector<Qt::Key> keys;
  Vec3 step;
};

class WalkTest : public SpatialPlayerTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTest, HeldKeysStepAlongTheMapAxesOncePerLoopFrame) {
  auto player = open_player();
  for (Qt::Key k : GetParam().keys) key(player->canvas(), QEvent::KeyPress, k);
  loop(2);
  // Two loop frames, so each axis must move twice its step.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(player->listener_pos()[i], 2 * GetParam().step[i], 1e-12) << i;
  for (Qt::Key k : GetParam().keys) key(player->canvas(), QEvent::KeyRelease, k);
  // Releasing every pressed key must leave no key held.
  EXPECT_TRUE(player->keys_pressed().empty());
}

// Forward is +z and right is +x; W and S cancel out, and W with D moves 0.15 m on each axis (a
// diagonal is not scaled down); Q and E move on y.
INSTANTIATE_TEST_SUITE_P(SpatialPlayer, WalkTest,
                         ::testing::Values(WalkCase{"ForwardAndBackCancel", {Qt::Key_W, Qt::Key_S}, {0, 0, 0}},
                                           WalkCase{"ForwardRightDiagonal", {Qt::Key_W, Qt::Key_D}, {0.15, 0, 0.15}},
                                           WalkCase{"Left", {Qt::Key_A}, {-0.15, 0, 0}},
                                           WalkCase{"UpWithQ", {Qt::Key_Q}, {0, 0.15, 0}},
                                           WalkCase{"DownWithE", {Qt::Key_E}, {0, -0.15, 0}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SpatialPlayerTest, ArrowsTurnAndTiltAndRepeatsTurnButRepeatedReleasesDoNotLetGo) {
  auto player = open_player();
  // The first press and two auto-repeats each turn 5°, giving −15°, which the compass shows
  // wrapped to 345°.
  for (int i = 0; i < 3; ++i) key(player->canvas(), QEvent::KeyPress, Qt::Key_Left, i > 0);
  scheduler->run_idle();
  EXPECT_EQ(player->listener_rot().azimuth, -15.0);
  EXPECT_EQ(player->spatial_engine().get_listener_rotation().azimuth, -15.0);
  EXPECT_EQ(compass_degrees(*player->canvas()), "345\u00b0");
  key(player->canvas(), QEvent::KeyRelease, Qt::Key_Left);
  // Twenty 5° steps would reach 100°, but elevation is clamped at 90°.
  for (int i = 0; i < 20; ++i) key(player->canvas(), QEvent::KeyPress, Qt::Key_Up, i > 0);
  EXPECT_EQ(player->listener_rot().elevation, 90.0);
  // A release that is flagged as an auto-repeat does not end the hold, so "up" is still pressed
  // until the real release.
  key(player->canvas(), QEvent::KeyRelease, Qt::Key_Up, true);  // the window system's repeat pair
  EXPECT_TRUE(player->keys_pressed().contains("up"));
  key(player->canvas(), QEvent::KeyRelease, Qt::Key_Up);
  EXPECT_TRUE(player->keys_pressed().empty());
  // Forty 5° steps down from 90° would pass −90°, but elevation is clamped there.
  for (int i = 0; i < 40; ++i) key(player->canvas(), QEvent::KeyPress, Qt::Key_Down, i > 0);
  EXPECT_EQ(player->listener_rot().elevation, -90.0);
}

// Keys reach the player, not the main window's shortcuts, while the player is
// the active window.
class KeysWindow : public ModularMainWindow {
 public:
  KeysWindow(testing::FakeJoystickLibrary& joysticks, std::shared_ptr<testing::ManualScheduler> scheduler)
      : ModularMainWindow("/no/such/icon.png"), joysticks_(joysticks), scheduler_(std::move(scheduler)) {}
  // Records, in order, each main-window shortcut action that reaches the window, so a test can
  // check that player keys never trigger them.
  std::vector<std::string> calls;
  void toggle_playback() override { calls.push_back("toggle_playback"); }
  void stop_audio() override { calls.push_back("stop_audio"); }
  SpatialPlayer* player() const { return dynamic_cast<SpatialPlayer*>(spatial_player_panel()); }

 protected:
  // Only the spatial player panel is built here, using the test's joysticks and scheduler; every
  // other panel comes from the base class.
  DockablePanel* make_panel(const QString& panel_id) override {
    if (panel_id != "spatial_player") return ModularMainWindow::make_panel(panel_id);
    // The window's scene, as in the program.
    auto* player = new SpatialPlayer(panel_context(), root(), {&joysticks_, scheduler_});
    player->set_parent_window(this);
    return player;
  }

 private:
  testing::FakeJoystickLibrary& joysticks_;
  std::shared_ptr<testing::ManualScheduler> scheduler_;
};

class PlayerBesideMainWindowTest : public SpatialPlayerTest {
 protected:
  std::string add_tone(KeysWindow& w, const std::string& name) {
    const auto path = home.path() / (name + ".wav");
    // The tone file is written once and then reused; each call still adds a new source at (2, 0,
    // 0).
    if (!std::filesystem::exists(path)) testing::write_sine_file(path, 0.5, 1, 48000);
    return w.scene().add_source(path.string(), name, {2.0, 0.0, 0.0}).value();
  }
  // The main window with a sources panel, two sources and the player, the
  // player's window active.
  SpatialPlayer& active_player(KeysWindow& w) {
    w.show();
    w.create_panel("audio_sources");
    add_tone(w, "Kick");
    add_tone(w, "Kick");
    w.create_panel("spatial_player");
    SpatialPlayer& player = *w.player();
    player.show();
    scheduler->run_idle();
    // The player's window must be active and its canvas focused, or the key clicks below would go
    // to the main window's shortcuts.
    player.window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(player.window()));
    EXPECT_EQ(QApplication::focusWidget(), player.canvas());
    return player;
  }
};

TEST_F(PlayerBesideMainWindowTest, SpacePlaysAndPausesThePlayerAndRResetsIt) {
  KeysWindow w(joysticks, scheduler);
  SpatialPlayer& player = active_player(w);
  // Two sources with the same name still count as two.
  EXPECT_EQ(player.title_text(), "2 Sources Loaded");

  QTest::keyClick(player.canvas(), Qt::Key_Space);
  EXPECT_TRUE(player.spatial_engine().is_playing());
  EXPECT_EQ(player.play_button()->text(), " Pause");
  QTest::keyClick(player.canvas(), Qt::Key_Space);
  EXPECT_FALSE(player.spatial_engine().is_playing());

  // The play button takes no focus, so focus stays on the canvas after the click and Space keeps
  // working.
  QTest::mouseClick(player.play_button(), Qt::LeftButton);
  EXPECT_TRUE(player.spatial_engine().is_playing());
  EXPECT_EQ(QApplication::focusWidget(), player.canvas());
  QTest::keyClick(player.canvas(), Qt::Key_Space);
  EXPECT_FALSE(player.spatial_engine().is_playing());

  QTest::keyClick(player.canvas(), Qt::Key_Right);
  EXPECT_EQ(player.listener_rot().azimuth, 5.0);
  // R resets the look from 5° back to 0°, and none of the keys reached the main window's handlers.
  QTest::keyClick(player.canvas(), Qt::Key_R);
  EXPECT_EQ(player.listener_rot().azimuth, 0.0);
  EXPECT_EQ(w.calls, std::vector<std::string>{});

  // With the main window active, its own shortcuts still work.
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  // With the main window active, Space goes to its own toggle_playback instead of the player.
  QTest::keyClick(&w, Qt::Key_Space);
  EXPECT_EQ(w.calls, std::vector<std::string>{"toggle_playback"});
}

TEST_F(PlayerBesideMainWindowTest, TheSceneFeedsThePlayerAndMovesFollow) {
  KeysWindow w(joysticks, scheduler);
  SpatialPlayer& player = active_player(w);
  ASSERT_EQ(player.sources().size(), 2u);
  const std::string id = player.sources()[1].id;
  const std::vector<SpatialLayerInfo> layers = player.spatial_engine().get_layer_info();
  ASSERT_EQ(layers.size(), 2u);
  // The engine gives layers unique names ("Kick (2)"), while the player's source keeps the scene's
  // name "Kick".
  EXPECT_EQ(layers[1].name, "Kick (2)");
  EXPECT_EQ(player.sources()[1].name, "Kick");

  // A scene move updates the player's source and the engine layer right away, and queues a frame
  // to redraw the map.
  w.scene().move_source(id, {-2.0, 1.0, 3.0});
  EXPECT_EQ(player.find_source(id)->position.repr(), "(-2.0, 1.0, 3.0)");
  EXPECT_EQ(player.spatial_engine().get_layer_info()[1].position, (Vec3{-2.0, 1.0, 3.0}));
  EXPECT_TRUE(player.render_pending());

  // With one source left, the title shows that source's name instead of a count.
  w.scene().remove_source(id);
  EXPECT_EQ(player.sources().size(), 1u);
  EXPECT_EQ(player.title_text(), "Kick");
}

// ------------------------------------------------------- mouse and wheel

struct LookCase {
  // atmosphere_clicks is how many times the preset button is pressed before dragging; azimuth is
  // the expected result of a 100 px drag to the right.
  const char* label;
  int atmosphere_clicks;
  double azimuth;
};

class MouseLookTest : public SpatialPlayerTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(MouseLookTest, DragRightTurnsByThePresetFactor) {
  auto player = open_player();
  for (int i = 0; i < GetParam().atmosphere_clicks; ++i) QTest::mouseClick(player->atmosphere_button(), Qt::LeftButton);
  drag(player->canvas(), {100, 100}, {200, 100});
  // A drag to the right lowers the azimuth, which wraps: Natural turns −50° (310°), Dynamic −100°
  // (260°), Immersive −75° (285°).
  EXPECT_DOUBLE_EQ(player->listener_rot().azimuth, GetParam().azimuth);
  EXPECT_DOUBLE_EQ(player->spatial_engine().get_listener_rotation().azimuth, GetParam().azimuth);
  EXPECT_FALSE(player->mouse_dragging());
}

INSTANTIATE_TEST_SUITE_P(SpatialPlayer, MouseLookTest,
                         ::testing::Values(LookCase{"Natural", 0, 310.0}, LookCase{"Dynamic", 1, 260.0},
                                           LookCase{"Immersive", 2, 285.0}),
                         [](const auto& info) { return std::string(info.param.label); });

// Press and release carry the left button as the event's button; a move carries none. The held
// buttons include left except on release, as a real mouse would report.
void mouse(QWidget* canvas, QEvent::Type type, QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, at, canvas->mapToGlobal(at), button, held, modifiers);
  send(canvas, event);
}

// A press on a disc and a drag moves that source at the map's scale (50 px
// per metre by default): x and z, or y with Shift; the drag is one undo step,
// heard at once, and the listener does not turn.
TEST_F(SpatialPlayerTest, DraggingASourceDiscMovesItAtTheMapScaleAsOneUndoStep) {
  const std::string kick = scene.add("Kick", {1, 0, 2});
  auto player = open_player();
  QWidget* canvas = player->canvas();
  // At 50 px per metre, the source at x = 1, z = 2 sits 50 px right of and 100 px above the canvas
  // centre, since +z points up on the map.
  const QPointF disc(canvas->width() / 2 + 50, canvas->height() / 2 - 100);
  const std::size_t steps = scene.model().history().undo_size();

  // Moves are measured from the press point, so pressing off the disc's centre does not make the
  // source jump.
  mouse(canvas, QEvent::MouseButtonPress, disc + QPointF(6, -5));  // inside the disc, off its centre
  mouse(canvas, QEvent::MouseMove, disc + QPointF(30, 20));
  mouse(canvas, QEvent::MouseMove, disc + QPointF(56, 20));  // 50 px right, 25 px down in all
  // A net 50 px right and 25 px down gives x 1 → 2 and z 2 → 1.5, applied to the scene and engine
  // before the release.
  EXPECT_EQ(scene.model().find(kick)->position, (ScenePosition{2.0, 0.0, 1.5}));
  EXPECT_EQ(player->spatial_engine().get_layer_info()[0].position, (Vec3{2.0, 0.0, 1.5}));
  mouse(canvas, QEvent::MouseButtonRelease, disc + QPointF(56, 20));
  // The whole drag, including both moves, adds exactly one undo step.
  EXPECT_EQ(scene.model().history().undo_size(), steps + 1);
  EXPECT_EQ(scene.model().undo_description(), "Move Source");
  EXPECT_EQ(player->listener_rot().azimuth, 0.0);
  EXPECT_FALSE(player->dragged_source().has_value());

  scheduler->run_idle();
  // The disc now sits at centre + (100, −75) px, which matches x = 2, z = 1.5.
  const QPointF moved(canvas->width() / 2 + 100, canvas->height() / 2 - 75);
  mouse(canvas, QEvent::MouseButtonPress, moved, Qt::ShiftModifier);
  // With Shift, 49 px up raises y by 49 / 50 = 0.98 m; the 40 px sideways is ignored.
  mouse(canvas, QEvent::MouseMove, moved + QPointF(40, -49), Qt::ShiftModifier);
  mouse(canvas, QEvent::MouseButtonRelease, moved + QPointF(40, -49), Qt::ShiftModifier);
  EXPECT_EQ(scene.model().find(kick)->position, (ScenePosition{2.0, 0.98, 1.5}));

  // Each undo reverts one drag: first the height, then the horizontal move, and the player follows
  // both.
  ASSERT_TRUE(scene.model().undo());
  EXPECT_EQ(scene.model().find(kick)->position, (ScenePosition{2.0, 0.0, 1.5}));
  ASSERT_TRUE(scene.model().undo());
  EXPECT_EQ(scene.model().find(kick)->position, (ScenePosition{1.0, 0.0, 2.0}));
  EXPECT_EQ(player->find_source(kick)->position.repr(), "(1.0, 0.0, 2.0)");

  // Empty map still turns the listener, and moves no source.
  drag(canvas, {20, 20}, {120, 20});
  // A 100 px drag on empty map turns by the Natural factor to 310°.
  EXPECT_EQ(player->listener_rot().azimuth, 310.0);
  EXPECT_EQ(scene.model().find(kick)->position, (ScenePosition{1.0, 0.0, 2.0}));
}

TEST_F(SpatialPlayerTest, AtmosphereCyclesAndElevationStaysWithinTheRange) {
  auto player = open_player();
  std::vector<QString> names{player->atmosphere_button()->text()};
  for (int i = 0; i < 3; ++i) {
    // The preset cycles Natural, Dynamic, Immersive and then wraps back to Natural.
    player->cycle_atmosphere();
    names.push_back(player->atmosphere_button()->text());
  }
  EXPECT_EQ(names, (std::vector<QString>{"Natural", "Dynamic", "Immersive", "Natural"}));
  // A 1000 px drag down would tilt far below −90°, and a 1100 px drag up far above 90°; both are
  // clamped.
  drag(player->canvas(), {100, 100}, {100, 1100});
  EXPECT_EQ(player->listener_rot().elevation, -90.0);
  drag(player->canvas(), {100, 1100}, {100, 0});
  EXPECT_EQ(player->listener_rot().elevation, 90.0);
  // Motion without a press does nothing.
  QMouseEvent move(QEvent::MouseMove, QPointF(300, 300), QPointF(300, 300), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  send(player->canvas(), move);
  EXPECT_EQ(player->listener_rot().elevation, 90.0);
}

TEST_F(SpatialPlayerTest, CtrlWheelZoomsWithinItsLimitsAndOtherWheelsDoNothing) {
  auto player = open_player();
  // A plain wheel turn and a horizontal-only Ctrl turn both leave the scale at its default of 50
  // px per metre.
  wheel(player->canvas(), {0, 120}, Qt::NoModifier);
  wheel(player->canvas(), {120, 0}, Qt::ControlModifier);  // no vertical turn: no step
  EXPECT_EQ(player->scale(), 50.0);
  // One Ctrl notch up (120 units) zooms from 50 to 55.
  wheel(player->canvas(), {0, 120}, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(player->scale(), 55.0);
  // Twenty small turns up reach the upper limit of 100, and thirty full notches down reach the
  // lower limit of 10.
  for (int i = 0; i < 20; ++i) wheel(player->canvas(), {0, 15}, Qt::ControlModifier);
  EXPECT_EQ(player->scale(), 100.0);
  for (int i = 0; i < 30; ++i) wheel(player->canvas(), {0, -120}, Qt::ControlModifier);
  EXPECT_EQ(player->scale(), 10.0);
}

// --------------------------------------------------------------- refresh

struct RefreshCase {
  // arrange changes the scene after the player is open; title and subtitle are the expected label
  // texts, and layers the expected engine layer names in order.
  const char* label;
  void (*arrange)(testing::TestScene&);
  const char* title;
  const char* subtitle;
  std::vector<std::string> layers;
};

class RefreshTest : public SpatialPlayerTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshTest, SceneTextsAndLayersFollowTheScene) {
  const RefreshCase& c = GetParam();
  scene.add("Pads", {1, 0, 1});
  auto player = open_player();  // a scene was loaded before
  ASSERT_EQ(player->title_label()->text(), "Pads");
  log::ScopedLogCapture capture;
  c.arrange(scene);  // the player follows the scene's events
  EXPECT_EQ(player->title_label()->text(), c.title);
  EXPECT_EQ(player->subtitle_label()->text(), c.subtitle);
  std::vector<std::string> layers;
  for (const SpatialLayerInfo& layer : player->spatial_engine().get_layer_info()) layers.push_back(layer.name);
  EXPECT_EQ(layers, c.layers);
  // The "Loaded N sources" info line is expected only when the scene still has sources after the
  // change.
  if (!c.layers.empty()) {
    EXPECT_TRUE(capture.contains(Level::Info, fmt::format("Loaded {} sources into immersive player", c.layers.size())));
  }
}

INSTANTIATE_TEST_SUITE_P(SpatialPlayer, RefreshTest,
                         ::testing::Values(RefreshCase{"ClearAll",
                                                       [](testing::TestScene& s) { s.model().clear_sources(); },
                                                       "Welcome to Spatial Audio",
                                                       "Add audio files to create your 3D soundscape",
                                                       {}},
                                           RefreshCase{"NewScene",
                                                       [](testing::TestScene& s) { s.model().reset(); },
                                                       "Welcome to Spatial Audio",
                                                       "Add audio files to create your 3D soundscape",
                                                       {}},
                                           RefreshCase{"RepeatedNames",
                                                       [](testing::TestScene& s) {
                                                         s.model().clear_sources();
                                                         s.add("Kick", {1, 0, 0});
                                                         s.add("Kick", {-1, 0, 0});
                                                         s.add("Kick (2)", {0, 0, 1});
                                                       },
                                                       "3 Sources Loaded",
                                                       "Press play and use WASD to walk through your music",
                                                       {"Kick", "Kick (2)", "Kick (2) (2)"}},
                                           RefreshCase{"Renamed",
                                                       [](testing::TestScene& s) {
                                                         s.model().rename_source(s.model().sources()[0].id, "Strings");
                                                       },
                                                       "Strings",
                                                       "Press play and use WASD to walk through your music",
                                                       {"Strings"}},
                                           RefreshCase{"UndoneAdd",
                                                       [](testing::TestScene& s) {
                                                         s.add("Rain", {0, 0, 2});
                                                         s.model().undo();
                                                       },
                                                       "Pads",
                                                       "Press play and use WASD to walk through your music",
                                                       {"Pads"}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SpatialPlayerTest, RepeatedNamesShowEveryDiscAndTheEngineSharesTheStoredBuffers) {
  const std::string a = scene.add("Kick", {1, 0, 0});
  scene.add("Kick", {-1, 0, 0});
  const AudioBufferPtr first = scene.model().audio(a);
  // The reference count is read before the player opens, so the layer's extra reference shows that
  // the engine shares the stored buffer.
  const long before = first->storage().use_count();
  auto player = open_player();
  EXPECT_EQ(first->storage().use_count(), before + 1);  // the layer holds the store's samples, not a copy
  // The map labels show the scene names, so both discs read "Kick" even though the engine layers
  // have unique names.
  const auto names = with_role(player->canvas()->items(), ItemRole::SourceName);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->text, "Kick");
  EXPECT_EQ(names[1]->text, "Kick");
  EXPECT_EQ(player->title_text(), "2 Sources Loaded");
}

TEST_F(SpatialPlayerTest, ContentBuiltAfterAHeadlessRefreshShowsTheLoadedScene) {
  scene.add("Voice", {0, 0, 2});
  auto player = make_player();
  // A refresh before the player is shown loads one source but builds no labels; show builds the
  // content from the sources already loaded.
  EXPECT_EQ(player->refresh_sources(), 1u);
  EXPECT_EQ(player->title_label(), nullptr);
  player->show();
  EXPECT_EQ(player->title_label()->text(), "Voice");
  EXPECT_EQ(player->subtitle_label()->text(), "Press play and use WASD to walk through your music");
}

// ------------------------------------------------------------------ moves

TEST_F(SpatialPlayerTest, AMoveIsHeardAtOnceWithoutRestartingAndUndoMovesTheDiscBack) {
  const std::string kick = scene.add("Kick", {2, 0, 0});
  auto player = open_player();
  NativeSpatialAudioEngine& engine = player->spatial_engine();
  // A source at x = 2 is on the right, so the right ear (0.25) is far louder than the left
  // (0.005).
  const auto [left, right] = ears(engine);
  EXPECT_NEAR(left, 0.005, 1e-6);
  EXPECT_NEAR(right, 0.25, 1e-6);

  const long long moves = player->layer_moves();
  // A move from x = 2 to x = −2 mirrors the source, so the two ears swap exactly, and the layer is
  // updated once.
  scene.model().move_source(kick, {-2.0, 0.0, 0.0});
  EXPECT_EQ(player->layer_moves(), moves + 1);  // once per move
  const auto [moved_left, moved_right] = ears(engine);
  EXPECT_FLOAT_EQ(moved_left, right);
  EXPECT_FLOAT_EQ(moved_right, left);
  // Two 256-frame renders put the playhead at 512, which shows the move did not restart the layer.
  EXPECT_EQ(engine.layer_current_sample("Kick"), 512u);  // read on, not restarted
  scheduler->run_idle();
  // −2 m at 50 px per metre puts the disc 100 px left of the canvas centre.
  EXPECT_EQ(with_role(player->canvas()->items(), ItemRole::Source)[0]->a.x(), player->canvas()->width() / 2 - 100);

  scene.model().move_source(kick, {0.0, 0.0, 3.0});
  EXPECT_EQ(player->find_source(kick)->position.repr(), "(0.0, 0.0, 3.0)");
  ASSERT_TRUE(scene.model().undo());
  EXPECT_EQ(player->find_source(kick)->position.repr(), "(-2.0, 0.0, 0.0)");
  EXPECT_EQ(engine.get_layer_info()[0].position, (Vec3{-2.0, 0.0, 0.0}));
  scheduler->run_idle();
  EXPECT_EQ(with_role(player->canvas()->items(), ItemRole::Source)[0]->a.x(), player->canvas()->width() / 2 - 100);

  // Events about sources it does not show, or without a place, change nothing.
  state_manager().emit(StateEvent::SOURCE_POSITION_CHANGED, "other", ValueMap{{"position", Value::position(1, 1, 1)}});
  state_manager().emit(StateEvent::SOURCE_POSITION_CHANGED, kick, ValueMap{{"position", Value("north")}});
  EXPECT_EQ(player->find_source(kick)->position.repr(), "(-2.0, 0.0, 0.0)");
}

TEST_F(SpatialPlayerTest, AnAudioEditAndItsUndoReachTheEngineLayer) {
  const std::string kick = scene.add("Kick", {2, 0, 0});
  auto player = open_player();
  NativeSpatialAudioEngine& engine = player->spatial_engine();
  const float before = ears(engine).second;

  // Scaling the samples by 0.1 lowers the right-ear output to a tenth, and undo restores the ratio
  // to 1.
  const AudioBufferPtr quieter = audio_edits::scaled(*scene.model().audio(kick), 0.1);  // -20 dB
  ASSERT_TRUE(scene.model().replace_audio(kick, quieter));
  EXPECT_NEAR(ears(engine).second / before, 0.1, 1e-6);

  ASSERT_TRUE(scene.model().undo());
  EXPECT_NEAR(ears(engine).second / before, 1.0, 1e-6);
}

// The player's view of the scene: id, name and position per source (an audio
// edit and its undo reaching the layer are checked above).
std::vector<std::string> shown(const SpatialPlayer& player) {
  std::vector<std::string> out;
  for (const PlayerSource& s : player.sources()) out.push_back(s.id + " " + s.name + " " + s.position.repr());
  return out;
}

// Formats each scene source the same way shown formats player sources, so the two lists can be
// compared directly.
std::vector<std::string> in_scene(const SceneModel& scene) {
  std::vector<std::string> out;
  for (const SceneSource& s : scene.sources())
    out.push_back(s.id + " " + s.name + " " + position_value(s.position).repr());
  return out;
}

struct PlayerActionCase {
  const char* name;
  // act changes the scene using the ids of the three sources added in the test, in the order they
  // were added.
  std::function<void(testing::TestScene&, const std::vector<std::string>& ids)> act;
};

class PlayerFollowsActions : public SpatialPlayerTest, public ::testing::WithParamInterface<PlayerActionCase> {};

TEST_P(PlayerFollowsActions, TheLayersMatchTheSceneAfterTheActionItsUndoAndItsRedo) {
  const std::vector<std::string> ids{scene.add("Kick", {1, 0, 0}), scene.add("Pad", {-1, 0, 2}),
                                     scene.add("Rain", {0, 1, -2})};
  auto player = open_player();
  const std::vector<std::string> before = shown(*player);
  GetParam().act(scene, ids);
  const std::vector<std::string> after = shown(*player);
  // The action must change what the player shows and leave it equal to the scene, with one engine
  // layer per source; undo then restores the earlier view and redo the later one.
  EXPECT_NE(after, before);
  EXPECT_EQ(after, in_scene(scene.model()));
  EXPECT_EQ(player->spatial_engine().get_layer_info().size(), scene.model().sources().size());
  ASSERT_TRUE(scene.model().undo());
  EXPECT_EQ(shown(*player), before);
  ASSERT_TRUE(scene.model().redo());
  EXPECT_EQ(shown(*player), after);
}

INSTANTIATE_TEST_SUITE_P(
    EveryAction, PlayerFollowsActions,
    ::testing::Values(
        PlayerActionCase{"Add",
                         [](testing::TestScene& s, const auto&) {
                           s.add("Voice", {0, 0, 3});
                         }},
        PlayerActionCase{"Remove", [](testing::TestScene& s, const auto& ids) { s.model().remove_source(ids[1]); }},
        PlayerActionCase{"ClearAll", [](testing::TestScene& s, const auto&) { s.model().clear_sources(); }},
        PlayerActionCase{"Rename",
                         [](testing::TestScene& s, const auto& ids) { s.model().rename_source(ids[0], "Snare"); }},
        PlayerActionCase{"TypedMove",
                         [](testing::TestScene& s, const auto& ids) {
                           s.model().move_source(ids[2], {4, 0, 4});
                         }},
        PlayerActionCase{"SliderDrag",
                         [](testing::TestScene& s, const auto& ids) {
                           s.model().begin_gesture();
                           for (int i = 1; i <= 30; ++i) s.model().move_source(ids[0], {1.0 + 0.1 * i, 0, 0});
                           s.model().end_gesture();
                         }}),

    [](const auto& info) { return std::string(info.param.name); });

// Each source keeps its own pitch and length whatever the device's rate, and
// its volume, mute and solo shape what is heard without reloading its audio.
TEST_F(SpatialPlayerTest, RatesAndLevelsOfTheSceneReachTheEngine) {
  // One second of a 1 kHz tone at 44.1 kHz, which the engine must resample to the device's 48 kHz.
  std::vector<double> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5 * std::sin(2 * M_PI * 1000.0 * i / 44100.0);
  const std::string cd = scene.add_samples("CD", {0, 0, 0.5}, tone, 44100);
  const std::string other = scene.add("Other", {2, 0, 0});
  auto player = open_player();
  NativeSpatialAudioEngine& engine = player->spatial_engine();
  // Resampling keeps the length at 1.0 s, which is 48000 samples at 48 kHz.
  EXPECT_DOUBLE_EQ(engine.get_layer_info()[0].duration, 1.0);
  EXPECT_EQ(engine.layer_length("CD"), 48000u);  // the fake device runs at 48 kHz

  // Muting the other source leaves only the tone in the left channel, so the measured frequency
  // must stay 1000 Hz.
  ASSERT_TRUE(scene.model().set_muted(other, true));
  std::vector<float> block(2 * 24000);
  engine.render(block.data(), 24000);
  std::vector<double> left;
  for (std::size_t i = 0; i < block.size(); i += 2) left.push_back(block[i]);
  EXPECT_NEAR(*testing::tone_frequency(left, 48000), 1000.0, 0.5);

  const std::size_t conversions = engine.conversions_done();
  // Each measurement seeks to 0.1 s and takes the RMS of 4800 left-channel frames (0.1 s), so
  // every level is taken from the same audio.
  const auto level = [&] {
    engine.seek(0.1);
    return testing::rms(testing::channel_of(
        [&] {
          std::vector<float> b(2 * 4800);
          engine.render(b.data(), 4800);
          return b;
        }(),
        0));
  };
  // Volume 0.5 halves the RMS. Soloing the muted source silences everything, and muting the tone
  // does the same; none of these steps resample the audio.
  const double full = level();
  ASSERT_TRUE(scene.model().set_volume(cd, 0.5));
  EXPECT_NEAR(level() / full, 0.5, 1e-6);
  ASSERT_TRUE(scene.model().set_soloed(other, true));  // only the (muted) other one may sound
  EXPECT_EQ(level(), 0.0);
  ASSERT_TRUE(scene.model().set_soloed(other, false));
  ASSERT_TRUE(scene.model().set_muted(cd, true));
  EXPECT_EQ(level(), 0.0);
  ASSERT_TRUE(scene.model().set_muted(cd, false));
  EXPECT_NEAR(level() / full, 0.5, 1e-6);
  EXPECT_EQ(engine.conversions_done(), conversions);  // no level change resampled anything
}

// --------------------------------------------------------------- transport

TEST_F(SpatialPlayerTest, WithoutAnOutputDevicePlayIsDisabledAndSaysWhy) {
  std::filesystem::create_directories(home.path() / "deaf");
  // A second scene in its own directory, built before the output is marked unavailable, so the
  // player starts with no device.
  testing::TestScene deaf{home.path() / "deaf", fake_output};
  deaf.add("Kick", {2, 0, 0});
  fake_output.is_available = false;
  SpatialPlayer player(deaf.context(), nullptr, SpatialPlayerOptions{&joysticks, scheduler});
  player.refresh_sources();
  player.show();
  EXPECT_FALSE(player.play_button()->isEnabled());
  EXPECT_EQ(player.play_button()->toolTip(), "No audio output device: playback is unavailable");
  // Neither the method nor the Space key starts playback, and no output stream is opened.
  player.toggle_playback();
  QTest::keyClick(player.canvas(), Qt::Key_Space);
  EXPECT_FALSE(player.is_playing());
  EXPECT_EQ(player.play_button()->text(), " Play");
  EXPECT_EQ(fake_output.streams.size(), 0u);
}

TEST_F(SpatialPlayerTest, PlayPausesAndStopRewindsTheSharedClock) {
  scene.add("Kick", {2, 0, 0});
  auto player = open_player();
  EXPECT_TRUE(player->play_button()->isEnabled());
  EXPECT_TRUE(player->play_button()->toolTip().isEmpty());
  player->toggle_playback();
  ASSERT_TRUE(player->spatial_engine().is_playing());
  EXPECT_EQ(player->play_button()->text(), " Pause");
  scheduler->run_idle();
  // While playing, the loop stays armed so the map keeps moving.
  EXPECT_TRUE(player->loop_armed());  // the map moves while the scene plays
  // The fake device renders 256 frames, which advances the shared clock by 256 / 48000 s, and the
  // pause keeps that time.
  fake_output.render(256);
  player->toggle_playback();
  EXPECT_FALSE(player->is_playing());
  EXPECT_EQ(scene.playback().time(), 256.0 / 48000.0);  // a pause keeps the time
  // The scene's playback is the one the player shows: pressing play elsewhere shows here.
  ASSERT_TRUE(scene.playback().play());
  EXPECT_EQ(player->play_button()->text(), " Pause");
  // Stop rewinds the layer to sample 0; calling cleanup twice is allowed and stops gamepad
  // polling.
  player->stop_playback();
  EXPECT_FALSE(player->is_playing());
  EXPECT_EQ(player->play_button()->text(), " Play");
  EXPECT_EQ(player->spatial_engine().layer_current_sample("Kick"), 0u);
  player->cleanup();
  player->cleanup();
  EXPECT_FALSE(player->gamepad().polling());
}

// ------------------------------------------------------------- renderer

// The player renders binaurally with the measured head by default; a file
// that is no head is reported with the codec's reason and the head stays;
// the renderer and the head chosen come back with the next start.
TEST_F(SpatialPlayerTest, TheHeadAndTheRendererAreChosenInThePlayerAndPersist) {
  scene.add("Kick", {2, 0, 0});
  auto player = open_player();
  EXPECT_EQ(player->renderer_button()->text(), "Binaural");
  // By default the renderer is binaural at order 3, which is active once playback starts.
  EXPECT_EQ(player->renderer_button()->toolTip(),
            "Binaural (default.sofa, order 3): heard as an export made with distance gain on");
  player->toggle_playback();
  ASSERT_TRUE(player->spatial_engine().binaural_active());
  EXPECT_EQ(player->spatial_engine().binaural_order(), 3);

  const auto bad = home.path() / "bad.sofa";
  testing::write_bytes(bad, "not a head");
  // The queued file answer is taken by the next file dialog in choose_head.
  boxes.file_answers.push_back({QString::fromStdString(bad.string())});
  player->choose_head();
  ASSERT_EQ(boxes.requests.back().kind, "error");
  EXPECT_EQ(boxes.requests.back().title, "Head not loaded");
  EXPECT_TRUE(boxes.requests.back().text.startsWith("Cannot read HRTF file " + QString::fromStdString(bad.string())));
  // A file that cannot be read shows an error dialog, and both the head file and binaural
  // rendering stay as they were.
  EXPECT_EQ(scene.playback().head().file, kDefaultHeadFile);
  EXPECT_TRUE(player->spatial_engine().binaural_active());

  boxes.file_answers.push_back({kDefaultHeadFile});
  player->choose_head();
  EXPECT_EQ(scene.playback().head_file(), kDefaultHeadFile);
  // Clicking the renderer button switches to panning, which turns off binaural rendering and
  // disables choosing a head.
  QTest::mouseClick(player->renderer_button(), Qt::LeftButton);
  EXPECT_EQ(player->renderer_button()->text(), "Panning (light)");
  EXPECT_FALSE(player->spatial_engine().binaural_active());
  EXPECT_FALSE(player->head_button()->isEnabled());

  // A new ScenePlayback over the same model reads back the saved renderer and head file.
  ScenePlayback next_start(scene.model(), fake_output);
  EXPECT_EQ(next_start.renderer(), SpatialRenderer::Panning);
  EXPECT_EQ(next_start.head_file(), kDefaultHeadFile);
}

TEST_F(SpatialPlayerTest, HelpGoesThroughTheDialogBackendWithoutALogRecord) {
  auto player = open_player();
  log::ScopedLogCapture capture;
  player->show_help();
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "info");
  EXPECT_EQ(boxes.requests[0].title, "Spatial Player Help");
  EXPECT_EQ(boxes.requests[0].text,
            "IMMERSIVE SPATIAL PLAYER\n\nMovement:\n\u2022 WASD - Move horizontally\n\u2022 Q/E - Move up/down\n"
            "\u2022 Mouse drag - Look around\n\u2022 Drag a source - Move it (Shift+drag: up/down)");
  EXPECT_TRUE(capture.records().empty());
}

// ---------------------------------------------------------------- overlays

TEST_F(SpatialPlayerTest, OverlaysStayApartAtEverySizeAndFollowResizes) {
  // Plugging a pad and showing a notification make those overlays visible, so every overlay is
  // checked at every size.
  joysticks.plug();
  scene.add("A source with a long name", {0, 0, 0});
  auto player = open_player();
  EXPECT_EQ(player->fullscreen_button()->toolTip().isEmpty(), false);
  EXPECT_EQ(player->refresh_button()->toolTip().isEmpty(), false);
  EXPECT_EQ(player->help_button()->toolTip().isEmpty(), false);
  // These buttons take no focus, so clicking them leaves keyboard focus on the canvas.
  for (QPushButton* button : {player->play_button(), player->fullscreen_button(), player->atmosphere_button()})
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
  player->notify("Controller connected: A Controller With A Long Name");
  for (QSize size : {QSize(1200, 800), QSize(700, 600), QSize(600, 500), QSize(480, 600)}) {
    player->window()->resize(size);
    QApplication::processEvents();
    const QRect area = player->canvas()->geometry();
    std::vector<QWidget*> overlays = player->overlays();
    for (std::size_t i = 0; i < overlays.size(); ++i) {
      ASSERT_TRUE(overlays[i]->isVisible()) << i;
      // At each size, every overlay must lie inside the canvas, stay out of the 150×160 compass
      // corner, and not overlap any other overlay.
      EXPECT_TRUE(area.contains(overlays[i]->geometry())) << size.width() << " overlay " << i;
      EXPECT_FALSE(overlays[i]->geometry().intersects(QRect(0, 0, 150, 160))) << "the compass, overlay " << i;
      for (std::size_t j = i + 1; j < overlays.size(); ++j)
        EXPECT_FALSE(overlays[i]->geometry().intersects(overlays[j]->geometry()))
            << size.width() << " overlays " << i << " and " << j;
    }
  }
}

TEST_F(SpatialPlayerTest, PositionLabelFirstSaysHeightThenElevation) {
  auto player = make_player();
  // create_window builds the content without drawing a frame: the Y label says "height" until the
  // first frame, then "elevation".
  player->create_window();
  EXPECT_EQ(player->position_label()->text(), "X: 0.0m | Y: +0.0m (height) | Z: 0.0m");
  scheduler->run_idle();
  EXPECT_EQ(player->position_label()->text(), "X: 0.0m | Y: +0.0m (elevation) | Z: 0.0m");
}

TEST_F(SpatialPlayerTest, FullScreenToggleAndEscapeLeavesIt) {
  auto player = open_player();
  player->window()->setGeometry(120, 140, 700, 600);
  const QRect windowed = player->window()->geometry();
  player->toggle_fullscreen();
  EXPECT_TRUE(player->window()->isFullScreen());
  // Full screen drops the Tool window flag; leaving it restores Tool, the windowed geometry and
  // visibility.
  EXPECT_FALSE(player->window()->windowFlags().testFlag(Qt::Tool));
  // Escape leaves full screen.
  key(player->canvas(), QEvent::KeyPress, Qt::Key_Escape);
  EXPECT_FALSE(player->window()->isFullScreen());
  player->fullscreen_button()->click();
  EXPECT_TRUE(player->window()->isFullScreen());
  player->toggle_fullscreen();
  EXPECT_FALSE(player->window()->isFullScreen());
  EXPECT_EQ(player->window()->windowType(), Qt::Tool);
  EXPECT_EQ(player->window()->geometry(), windowed);
  EXPECT_TRUE(player->window()->isVisible());
}

// ----------------------------------------------------------------- gamepad

TEST_F(SpatialPlayerTest, GamepadMovesTheListenerAndItsComingsAndGoingsAreShown) {
  auto pad = joysticks.plug();
  auto player = open_player();
  EXPECT_TRUE(player->gamepad_connected());
  EXPECT_TRUE(player->controls_label()->text().startsWith("\U0001F3AE Left Stick: Move"));
  EXPECT_TRUE(player->notification_label()->text().isEmpty());  // connected before the content existed

  // In one 16 ms tick, axes 0.2 and 0.1 move x by 0.066 and z by −0.033 (twice as far on x as on
  // z), the third axis turns the view 90°, and with buttons 4 and 5 both held the height stays 0.
  pad->axes = {0.2, 0.1, 1.0, 0.0};
  pad->buttons[4] = pad->buttons[5] = true;
  scheduler->advance(16);
  EXPECT_NEAR(player->listener_pos()[0], 0.066, 1e-4);
  EXPECT_NEAR(player->listener_pos()[2], -0.033, 1e-4);
  EXPECT_EQ(player->listener_pos()[1], 0.0);
  EXPECT_NEAR(player->listener_rot().azimuth, 90.0, 1e-9);
  EXPECT_NEAR(player->spatial_engine().get_listener_rotation().azimuth, 90.0, 1e-9);
  EXPECT_NEAR(player->spatial_engine().get_listener_position()[0], 0.066, 1e-4);

  pad->axes = {0, 0, 0, 0};
  // Holding button 0 for five ticks starts playback.
  pad->buttons[0] = true;
  scheduler->advance(16 * 5);
  EXPECT_TRUE(player->is_playing());

  // Removing the device is noticed on the next tick; the notification lasts exactly
  // kNotificationMs, and the control hints go back to the keyboard text.
  joysticks.devices.clear();
  scheduler->advance(16);
  EXPECT_FALSE(player->gamepad_connected());
  EXPECT_EQ(player->notification_label()->text(), "Controller disconnected");
  EXPECT_TRUE(player->controls_label()->text().startsWith("\u2328\uFE0F WASD: Move | Arrow Keys: Look"));
  scheduler->advance(SpatialPlayer::kNotificationMs - 20);
  EXPECT_EQ(player->notification_label()->text(), "Controller disconnected");
  scheduler->advance(20);
  EXPECT_TRUE(player->notification_label()->text().isEmpty());

  // After cleanup, neither further ticks nor destroying the player poll the joystick library
  // again.
  player->cleanup();
  const int calls = joysticks.calls;
  scheduler->advance(1000);
  player.reset();
  EXPECT_EQ(joysticks.calls, calls);
}

// --------------------------------------------------------------- main window

TEST_F(SpatialPlayerTest, MainWindowPlayerShowsEverySourceWithoutTheSourcesPanel) {
  ModularMainWindow w("/no/such/icon.png");
  const auto path = home.path() / "pad.wav";
  testing::write_sine_file(path, 0.2, 2, 48000);
  log::ScopedLogCapture capture;
  const std::string first = w.scene().add_source(path.string(), "pad", {1.0, 0.0, 0.0}).value();
  const std::string second = w.scene().add_source(path.string(), "pad 2", {-1.0, 0.0, 0.0}).value();
  // Adding two sources of the same file must log nothing at Warning level or above.
  for (const auto& record : capture.records()) EXPECT_LT(record.level, Level::Warning) << record.message;

  w.create_panel("spatial_player");
  // The player gets every source from the window's scene without the sources panel, in the order
  // they were added.
  EXPECT_FALSE(w.is_panel_created("audio_sources"));
  auto* player = dynamic_cast<SpatialPlayer*>(w.spatial_player_panel());
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->parent_window(), &w);
  EXPECT_EQ(player->title_text(), "2 Sources Loaded");
  ASSERT_EQ(player->sources().size(), 2u);
  EXPECT_EQ(player->sources()[0].id, first);
  EXPECT_EQ(player->sources()[1].id, second);
  EXPECT_EQ(player->spatial_engine().get_layer_info().size(), 2u);
  // Toggling the panel shows the content with the title already set.
  w.lazy_toggle_panel("spatial_player");
  EXPECT_EQ(player->title_label()->text(), "2 Sources Loaded");
}

TEST_F(SpatialPlayerTest, OneTypedMoveMovesThePlayersLayerOnce) {
  ModularMainWindow w("/no/such/icon.png");
  const auto path = home.path() / "pad.wav";
  testing::write_sine_file(path, 0.2, 1, 48000);
  const std::string id = w.scene().add_source(path.string(), "pad", {1.0, 0.0, 0.0}).value();
  w.lazy_toggle_panel("audio_sources");
  w.create_panel("spatial_player");
  w.lazy_toggle_panel("source_properties");
  auto* player = dynamic_cast<SpatialPlayer*>(w.spatial_player_panel());
  auto* properties = dynamic_cast<SourcePropertiesPanel*>(w.source_properties_panel());
  // With one source in the scene, the properties panel is already showing it.
  ASSERT_EQ(properties->current_source_id(), id);
  const long long moves = player->layer_moves();

  // Entry 2 is the z field; typing −4 and pressing Return moves the engine layer once, to z = −4.
  properties->source_entry(2)->setText("-4");
  QTest::keyClick(properties->source_entry(2), Qt::Key_Return);

  EXPECT_EQ(player->layer_moves(), moves + 1);
  EXPECT_EQ(player->spatial_engine().get_layer_info()[0].position, (Vec3{1.0, 0.0, -4.0}));
}

}  // namespace
}  // namespace qiro::gui
