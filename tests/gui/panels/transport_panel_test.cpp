/*
 * Tests TransportPanel, on its own and inside the main window. The fixture swaps in a temporary
 * home, a fake audio output and a recording dialog backend, and resets the global state manager so
 * every test starts clean. Tests click the play and stop buttons, move the timeline slider and
 * call the panel's setters, then check the button text, icon and colour, the time label and which
 * hooks fired. The slider runs 0 to 10000, 100 steps per percent, so 5000 is half way. The panel
 * keeps its state when no widgets exist and shows it once it is shown.
 */
#include "gui/panels/transport_panel.h"

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/gui_test_environment.h"
#include "gui/icons.h"
#include "gui/modular_main_window.h"
#include "gui/theme_helpers.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

using log::Level;

// Every test gets its own temporary home, fake output, dialog recorder and parent widget, so
// nothing carries over between tests.
class TransportPanelTest : public ::testing::Test {
 protected:
  // The constructor body runs after the members below are built, so the state manager is reset
  // with the scoped replacements already in place.
  TransportPanelTest() { reset_state_manager_for_testing(); }
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  // It must be declared after fake_output because it keeps a reference to it; the same holds for
  // use_boxes and boxes.
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};
  // Parent widget for every panel the tests create; it is destroyed with the fixture.
  QWidget root;

  // A panel with its default hooks, shown.
  std::unique_ptr<TransportPanel> shown_panel() {
    // The false argument is passed as the panel builds it in every test here. Showing the panel
    // builds its widgets.
    auto panel = std::make_unique<TransportPanel>(&root, false);
    panel->show();
    return panel;
  }

  // Renders at the panel's icon size and converts to ARGB32, so QImage equality compares pixels in
  // one format.
  static QImage icon_image(const QIcon& icon) {
    return icon.pixmap(TransportPanel::kIconSize, TransportPanel::kIconSize)
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
  }
  // The icon the panel should show: the named icon drawn in white at the panel's size.
  static QImage expected_icon(const char* name) {
    return get_icon(name, TransportPanel::kIconSize, "#FFFFFF").convertToFormat(QImage::Format_ARGB32);
  }
};

TEST(TransportFormatTime, MinutesAndSeconds) {
  // Fractions of a second are dropped (59.99 gives "0:59", 75.9 gives "1:15"), and minutes do not
  // roll over into hours (3600 gives "60:00").
  const std::pair<double, const char*> rows[] = {{0.0, "0:00"},    {59.99, "0:59"},   {75.9, "1:15"},
                                                 {600.0, "10:00"}, {3599.9, "59:59"}, {3600.0, "60:00"}};
  for (const auto& [seconds, text] : rows) EXPECT_EQ(TransportPanel::format_time(seconds), text) << seconds;
}

TEST_F(TransportPanelTest, DefaultHooksShowPlayingPausedAndStopped) {
  auto panel = shown_panel();
  ThemedButton* play = panel->play_button();
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->text(), " Play");
  EXPECT_EQ(panel->stop_button()->text(), " Stop");
  EXPECT_EQ(icon_image(play->icon()), expected_icon("play"));
  EXPECT_EQ(icon_image(panel->stop_button()->icon()), expected_icon("stop"));
  EXPECT_EQ(panel->time_label()->text(), "0:00 / 0:00");

  // One press and what should follow it: whether the panel is playing, and the play button's text,
  // icon and background colour.
  struct Step {
    const char* press;
    bool playing;
    const char* text;
    const char* icon;
    const char* colour;
  };
  // Play toggles between Pause (green) and Play (normal). Stop always returns to Play.
  const Step steps[] = {
      {"play", true, " Pause", "pause", Theme::SUCCESS},
      {"play", false, " Play", "play", Theme::BUTTON_NORMAL},
      {"play", true, " Pause", "pause", Theme::SUCCESS},
      {"stop", false, " Play", "play", Theme::BUTTON_NORMAL},
  };
  // A 90 s duration lets the final label show "1:30", so the rewind is checked against a real
  // total.
  panel->set_duration(90.0);
  panel->timeline()->setSliderPosition(5000);  // the user drags to 50 %
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.press) + " -> " + step.text);
    // Presses the button named in the step.
    QTest::mouseClick(std::string(step.press) == "play" ? play : panel->stop_button(), Qt::LeftButton);
    EXPECT_EQ(panel->is_playing(), step.playing);
    EXPECT_EQ(play->text(), step.text);
    EXPECT_EQ(icon_image(play->icon()), expected_icon(step.icon));
    EXPECT_EQ(play->background(), step.colour);
  }
  // Stop rewinds the time and the timeline.
  EXPECT_EQ(panel->current_time(), 0.0);
  // Stop also clears the stored timeline value, not just the slider and the time.
  EXPECT_EQ(panel->timeline_var.get(), 0.0);
  EXPECT_EQ(panel->timeline()->value(), 0);
  EXPECT_EQ(panel->time_label()->text(), "0:00 / 1:30");
}

// Hovering gives the hover colour. Leaving gives the normal colour even while playing, so the
// green set by show_playing(true) is not restored.
TEST_F(TransportPanelTest, LeavingThePlayButtonRestoresTheNormalColour) {
  auto panel = shown_panel();
  panel->show_playing(true);
  ThemedButton* play = panel->play_button();
  ASSERT_EQ(play->background(), Theme::SUCCESS);
  // A synthetic enter event at a point inside the button, with matching local, scene and global
  // positions.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), play->mapToGlobal(QPointF(2, 2)));
  QApplication::sendEvent(play, &enter);
  EXPECT_EQ(play->background(), Theme::BUTTON_HOVER);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(play, &leave);
  EXPECT_EQ(play->background(), Theme::BUTTON_NORMAL);
}

// Only the fourth hook, the timeline hook, is set. The empty hooks are never called here.
TEST_F(TransportPanelTest, TimelineCallsItsHookForUserMovesOnly) {
  auto panel = shown_panel();
  std::vector<double> calls;
  panel->set_hooks({{}, {}, {}, [&](double percent) { calls.push_back(percent); }});
  panel->set_timeline(30.0);
  // 150 is clamped for the slider (value equals maximum), but timeline_var keeps 150 as given.
  panel->set_timeline(150.0);  // beyond the end: the slider shows its end, nothing is sent
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(panel->timeline()->value(), panel->timeline()->maximum());
  EXPECT_EQ(panel->timeline_var.get(), 150.0);
  panel->set_timeline(30.0);
  // 30 percent maps to 3000, which is 100 slider steps per percent.
  EXPECT_EQ(panel->timeline()->value(), 3000);
  panel->timeline()->setSliderPosition(6000);
  EXPECT_EQ(calls, std::vector<double>{60.0});
  // PageUp moves one page, here 1000 steps or 10 percent: 60 becomes 70.
  QTest::keyClick(panel->timeline(), Qt::Key_PageUp);
  EXPECT_EQ(calls, (std::vector<double>{60.0, 70.0}));
}

// With duration 0, a slider move changes nothing visible. With 90 s, 50 percent gives 45 s, shown
// as "0:45 / 1:30".
TEST_F(TransportPanelTest, DefaultTimelineHookMovesTheTimeOnlyWithADuration) {
  auto panel = shown_panel();
  panel->timeline()->setSliderPosition(5000);
  EXPECT_EQ(panel->time_label()->text(), "0:00 / 0:00");
  panel->set_duration(90.0);
  panel->timeline()->setSliderPosition(4000);
  panel->timeline()->setSliderPosition(5000);
  EXPECT_DOUBLE_EQ(panel->current_time(), 45.0);
  EXPECT_EQ(panel->time_label()->text(), "0:45 / 1:30");
}

TEST_F(TransportPanelTest, HooksReplacedAfterShowAreTheOnesCalled) {
  auto panel = shown_panel();
  std::vector<std::string> calls;
  panel->set_hooks({[&] { calls.push_back("play"); }, [&] { calls.push_back("pause"); },
                    [&] { calls.push_back("stop"); }, [&](double) { calls.push_back("seek"); }});
  QTest::mouseClick(panel->play_button(), Qt::LeftButton);
  // Without this call the panel still believes it is stopped, and the next click would send play
  // again instead of pause.
  panel->show_playing(true);  // what the main window does in its play command
  QTest::mouseClick(panel->play_button(), Qt::LeftButton);
  QTest::mouseClick(panel->stop_button(), Qt::LeftButton);
  // Any user move of the slider calls the seek hook. 100 is 1 percent.
  panel->timeline()->setSliderPosition(100);
  EXPECT_EQ(calls, (std::vector<std::string>{"play", "pause", "stop", "seek"}));
}

// The panel is never shown, so no window or widgets exist. Every setter and hook still runs and
// updates the stored state.
TEST_F(TransportPanelTest, NeverShownPanelKeepsItsState) {
  TransportPanel panel(&root, false);
  panel.set_duration(75.9);
  panel.set_current_time(12.0);
  panel.set_timeline(40.0);
  panel.update_time_display();
  panel.show_playing(true);
  // Calling the default hooks directly. Stop sets the time back to 0 and play sets playing, which
  // explains the "0:00" and is_playing below.
  panel.hooks().on_timeline_change(50.0);
  panel.hooks().stop();
  panel.hooks().play();
  EXPECT_EQ(panel.window(), nullptr);
  // 75.9 s is shown as "1:15" because the seconds are truncated.
  EXPECT_EQ(panel.time_text(), "0:00 / 1:15");
  EXPECT_TRUE(panel.is_playing());
  // Built later, the widgets show that state.
  panel.show();
  EXPECT_EQ(panel.time_label()->text(), "0:00 / 1:15");
  EXPECT_EQ(panel.play_button()->text(), " Pause");
  EXPECT_EQ(panel.play_button()->background(), Theme::SUCCESS);
}

// The main window creates the panel from View and drives it with its playback commands.
TEST_F(TransportPanelTest, MainWindowDrivesTheRealPanel) {
  // A missing icon path. The window is built anyway.
  ModularMainWindow w("/no/such/icon.png");
  const auto tone = home.path() / "tone.wav";
  // The "1:05" total checked below matches the 65.0 passed here.
  testing::write_sine_file(tone, 65.0, 1, 8000);
  ASSERT_TRUE(w.scene().add_source(tone.string(), "tone", {0.0, 2.0, 0.0}).has_value());
  // Creates the transport panel on demand. The panel reads the scene's existing sources when it is
  // created.
  w.lazy_toggle_panel("transport");
  auto* panel = dynamic_cast<TransportPanel*>(w.transport_panel());
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->window()->parentWidget(), w.root());
  EXPECT_EQ(panel->default_geometry(), (PanelGeometry{100, 100, 500, 120}));
  // Sources added before the panel existed count from the start.
  EXPECT_EQ(panel->time_label()->text(), "0:00 / 1:05");
  // Captures log lines from here on, so the check below sees only what the click logs.
  log::ScopedLogCapture capture;
  QTest::mouseClick(panel->play_button(), Qt::LeftButton);
  EXPECT_TRUE(capture.contains("Audio playing"));
  EXPECT_EQ(panel->play_button()->text(), " Pause");
  panel->set_duration(90.0);
  panel->timeline()->setSliderPosition(5000);
  EXPECT_EQ(panel->time_label()->text(), "0:45 / 1:30");
  // Stop returns the time to 0 as well as the timeline.
  w.stop_audio();
  EXPECT_EQ(panel->time_label()->text(), "0:00 / 1:30");
  EXPECT_EQ(panel->current_time(), 0.0);
  EXPECT_EQ(panel->timeline()->value(), 0);
  EXPECT_EQ(panel->play_button()->text(), " Play");
}

}  // namespace
}  // namespace qiro::gui
