// The gamepad against a scripted joystick library (sticks, buttons, hot plug,
// warnings, shut-down) and, without any device, against the real SDL2.
#include "gui/panels/gamepad.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "core/base/logging.h"
#include "player_test_support.h"

namespace qiro::gui {
namespace {

using log::Level;
using testing::FakeJoystickLibrary;
using testing::ManualScheduler;

// Every action the gamepad takes, in order.
struct ActionLog {
  // Names of the actions in call order; rise and sink are told apart by the sign of their step.
  std::vector<std::string> lines;
  // Running sums of the walk and rise steps, so a test can compare the total motion after several
  // polls.
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  // Every azimuth handed to face, in order, so a test can check both how many turns were made and
  // their angles.
  std::vector<double> azimuths;

  // Each callback captures this, so the ActionLog must outlive any Gamepad built with these
  // actions; the fixture's log does, since the pads a test makes are destroyed before the fixture.
  GamepadActions actions() {
    GamepadActions a;
    a.walk = [this](double dx, double dz) {
      x += dx;
      z += dz;
      lines.push_back("walk");
    };
    a.face = [this](double azimuth) {
      azimuths.push_back(azimuth);
      lines.push_back("face");
    };
    a.rise = [this](double dy) {
      y += dy;
      // A step of exactly zero would be logged as "sink".
      lines.push_back(dy > 0 ? "rise" : "sink");
    };
    a.toggle_playback = [this] { lines.push_back("toggle"); };
    a.reset_position = [this] { lines.push_back("reset"); };
    a.notify = [this](const std::string& message) { lines.push_back("notify " + message); };
    return a;
  }
};

// The library and scheduler are fakes the test drives by hand: devices change only when the test
// edits them, and polls run only on poll() or scheduler.advance().
class GamepadTest : public ::testing::Test {
 protected:
  FakeJoystickLibrary library;
  ManualScheduler scheduler;
  ActionLog log;

  // A gamepad set up with one controller, its connection already noted.
  std::unique_ptr<Gamepad> connected_pad() { return connected_pad(FakeJoystickLibrary::Device{}); }
  // Keeps the plugged device in pad_device, shared with the library's list, so later edits to its
  // axes and buttons are what the gamepad reads; the connection notice from set_up is cleared so
  // tests see only their own actions.
  std::unique_ptr<Gamepad> connected_pad(FakeJoystickLibrary::Device device) {
    pad_device = library.plug(std::move(device));
    auto pad = std::make_unique<Gamepad>(library, scheduler, log.actions());
    pad->set_up();
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(pad->connected());
    log.lines.clear();
    return pad;
  }
  std::shared_ptr<FakeJoystickLibrary::Device> pad_device;
};

// ------------------------------------------------------------------ sticks

struct StickCase {
  const char* label;
  double stick_x;
  double stick_y;
  double dx;
  double dz;
};

class LeftStickTest : public GamepadTest, public ::testing::WithParamInterface<StickCase> {};

// Axes 0 and 1 are the left stick, read on a single poll. The dead zone is judged on the stick as
// a whole: at (0.2, 0.1) the 0.1 axis moves too. Full deflection walks 0.33 per poll and stick Y
// is inverted into z, so (0.2, 0.1) gives dx 0.066 and dz -0.033. The fake rounds each axis to 16
// bits (0.2 becomes 6553/32768), hence the 1e-4 tolerance.
TEST_P(LeftStickTest, WalksOnlyBeyondTheDeadZone) {
  const StickCase& c = GetParam();
  auto pad = connected_pad();
  pad_device->axes[0] = c.stick_x;
  pad_device->axes[1] = c.stick_y;
  pad->poll();
  EXPECT_NEAR(log.x, c.dx, 1e-4);
  EXPECT_NEAR(log.z, c.dz, 1e-4);
  // No action at all is logged when the expected motion is zero; a resting right stick adds no
  // face entry either.
  EXPECT_EQ(log.lines.empty(), c.dx == 0.0 && c.dz == 0.0);
}

INSTANTIATE_TEST_SUITE_P(Gamepad, LeftStickTest,
                         ::testing::Values(StickCase{"InsideDeadZone", 0.1, 0.1, 0.0, 0.0},
                                           StickCase{"RightAndBackPastX", 0.2, 0.1, 0.066, -0.033},
                                           StickCase{"RightAndBackPastY", 0.1, 0.2, 0.033, -0.066},
                                           StickCase{"FullForward", 0.0, -1.0, 0.0, 0.33}),
                         [](const auto& info) { return std::string(info.param.label); });

struct LookCase {
  const char* label;
  std::vector<double> axes;
  std::vector<double> azimuths;
};

class RightStickTest : public GamepadTest, public ::testing::WithParamInterface<LookCase> {};

// Axes 2 and 3 are the right stick, in degrees: 0 for stick forward (axis 3 negative), 90 for
// right, -90 for left, 180 for back. A pad with three axes reads the fourth as zero, and one with
// two axes never calls face.
TEST_P(RightStickTest, FacesTheStickDirectionInTheEngineSense) {
  FakeJoystickLibrary::Device device;
  device.axes = GetParam().axes;
  auto pad = connected_pad(device);
  pad->poll();
  ASSERT_EQ(log.azimuths.size(), GetParam().azimuths.size());
  // Axis-aligned cases come out exact despite the 16-bit rounding, so a tight tolerance holds.
  for (std::size_t i = 0; i < log.azimuths.size(); ++i) EXPECT_NEAR(log.azimuths[i], GetParam().azimuths[i], 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Gamepad, RightStickTest,
                         ::testing::Values(LookCase{"Right", {0, 0, 1.0, 0}, {90.0}},
                                           LookCase{"Left", {0, 0, -1.0, 0}, {-90.0}},
                                           LookCase{"Forward", {0, 0, 0, -1.0}, {0.0}},
                                           LookCase{"Back", {0, 0, 0, 0.99}, {180.0}},
                                           LookCase{"ThreeAxesReadNoFourth", {0, 0, 1.0}, {90.0}},
                                           LookCase{"TwoAxesHaveNoRightStick", {0, 0}, {}}),
                         [](const auto& info) { return std::string(info.param.label); });

// ----------------------------------------------------------------- buttons

TEST_F(GamepadTest, ButtonAToggleOncePerPressAndYResetsOnlyWithFourButtons) {
  // Button 0 acts on the press edge: held through five polls it toggles once, and only a release
  // followed by a new press toggles again.
  FakeJoystickLibrary::Device three_buttons;
  three_buttons.buttons = {false, false, false};
  auto pad = connected_pad(three_buttons);
  pad_device->buttons[0] = true;
  for (int i = 0; i < 5; ++i) pad->poll();
  pad_device->buttons[0] = false;
  pad->poll();
  pad_device->buttons[0] = true;
  pad->poll();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"toggle", "toggle"}));

  // Button 3 does not exist on this pad; on a four-button pad it resets.
  log.lines.clear();
  // Assigning a new vector changes the button count the fake reports, so the pad can grow from
  // three to four buttons between polls.
  pad_device->buttons = {false, false, false};
  pad->poll();
  EXPECT_TRUE(log.lines.empty());
  pad_device->buttons = {false, false, false, true};
  pad->poll();
  // The second poll with button 3 still held logs nothing more, so reset is also edge-triggered.
  pad->poll();
  EXPECT_EQ(log.lines, std::vector<std::string>{"reset"});
}

// Button 5 raises and button 4 lowers, by 0.02 each poll while held, with the rise applied first;
// unlike button 0 they repeat on every poll.
TEST_F(GamepadTest, BumpersRaiseThenLowerSoBothTogetherCancel) {
  auto pad = connected_pad();
  pad_device->buttons[4] = true;
  pad_device->buttons[5] = true;
  pad->poll();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"rise", "sink"}));
  EXPECT_EQ(log.y, 0.0);
  pad_device->buttons[4] = false;
  pad->poll();
  EXPECT_DOUBLE_EQ(log.y, 0.02);
}

// ------------------------------------------------------- set-up and hot plug

TEST_F(GamepadTest, SetUpOpensThePresentControllerAndPollsEvery16Ms) {
  // The device is plugged before set_up, so set_up itself finds and opens it.
  library.plug();
  log::ScopedLogCapture capture;
  Gamepad pad(library, scheduler, log.actions());
  pad.set_up();
  EXPECT_TRUE(capture.contains(Level::Info, "Gamepad system initialized. Controllers detected: 1"));
  EXPECT_TRUE(capture.contains(Level::Info, "Gamepad connected: Fake Pad"));
  EXPECT_EQ(log.lines, std::vector<std::string>{"notify Controller connected: Fake Pad"});
  EXPECT_TRUE(pad.polling());
  library.devices[0]->axes[0] = 1.0;
  // Three poll intervals fire the repeating poll three times; 1.0 clamps to 32767 in the fake, so
  // each walk is just under 0.33, within the 1e-3 tolerance.
  scheduler.advance(Gamepad::kPollIntervalMs * 3);
  EXPECT_NEAR(log.x, 3 * 0.33, 1e-3);
}

TEST_F(GamepadTest, PlugUnplugAndADetachedHandle) {
  Gamepad pad(library, scheduler, log.actions());
  pad.set_up();
  // set_up with no controller still starts polling; the poll after a plug is what connects.
  EXPECT_FALSE(pad.connected());
  library.plug();
  pad.poll();
  EXPECT_TRUE(pad.connected());
  // Emptying the list makes count() return zero, so the next poll drops the pad and closes its
  // handle.
  library.devices.clear();
  log::ScopedLogCapture capture;
  pad.poll();
  EXPECT_FALSE(pad.connected());
  EXPECT_TRUE(capture.contains(Level::Info, "Controller disconnected"));
  EXPECT_EQ(library.closes, 1);

  // A handle whose device has gone counts as disconnected, though another is listed.
  auto first = library.plug();
  pad.poll();
  first->attached = false;
  FakeJoystickLibrary::Device second;
  second.name = "Second Pad";
  library.plug(second);
  library.devices.erase(library.devices.begin());
  // The open handle reports detached, so this poll disconnects even though the list still holds a
  // device; only the following poll opens the second pad.
  pad.poll();
  EXPECT_FALSE(pad.connected());
  pad.poll();
  EXPECT_TRUE(pad.connected());
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"notify Controller connected: Fake Pad", "notify Controller disconnected",
                                      "notify Controller connected: Fake Pad", "notify Controller disconnected",
                                      "notify Controller connected: Second Pad"}));
}

TEST_F(GamepadTest, FailedOpenIsNotConnectedAndARepeatingWarningIsLoggedOnceUntilAPollSucceeds) {
  // Every open now throws this message, both in set_up and in the polls after it.
  library.open_error = "Could not open controller 0: Device busy";
  library.plug();
  log::ScopedLogCapture capture;
  Gamepad pad(library, scheduler, log.actions());
  pad.set_up();
  EXPECT_FALSE(pad.connected());
  EXPECT_TRUE(pad.polling());
  EXPECT_TRUE(
      capture.contains(Level::Warning, "Gamepad initialization failed: Could not open controller 0: Device busy"));
  capture.clear();
  // Sixty failing polls yield one warning, not sixty: repeats of the polling error are held back.
  scheduler.advance(Gamepad::kPollIntervalMs * 60);  // about a second of polls
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Gamepad polling error: Could not open controller 0: Device busy"});
  EXPECT_FALSE(pad.connected());

  // One successful poll re-arms the warning, so the next failure, here from count, is logged
  // again, once over five polls.
  library.open_error.clear();
  pad.poll();
  EXPECT_TRUE(pad.connected());
  library.count_error = "joystick list lost";
  capture.clear();
  for (int i = 0; i < 5; ++i) pad.poll();
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Gamepad polling error: joystick list lost"});
}

TEST_F(GamepadTest, AbsentLibraryWarnsOnceAndDisablesTheGamepad) {
  // load() reports the missing library with its first flag set only on the first call, so the
  // second gamepad stays silent; neither gamepad makes any other library call.
  library.present = false;
  log::ScopedLogCapture capture;
  Gamepad first(library, scheduler, log.actions());
  first.set_up();
  Gamepad second(library, scheduler, log.actions());
  second.set_up();
  first.poll();
  second.poll();
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{
                "SDL2 not available - gamepad support disabled: libSDL2-2.0.so.0: cannot open shared object file"});
  EXPECT_EQ(library.calls, 0);
  EXPECT_FALSE(first.polling());
}

TEST_F(GamepadTest, FailedInitWarnsAndNeverPolls) {
  // With init failing, no poll task is scheduled and neither poll nor cleanup touches the library,
  // not even quit.
  library.init_error = "No joystick support";
  log::ScopedLogCapture capture;
  Gamepad pad(library, scheduler, log.actions());
  pad.set_up();
  EXPECT_TRUE(capture.contains(Level::Warning, "Gamepad initialization failed: No joystick support"));
  EXPECT_FALSE(pad.polling());
  const int calls = library.calls;
  pad.poll();
  pad.cleanup();
  EXPECT_EQ(library.calls, calls);
}

TEST_F(GamepadTest, CleanupStopsPollingClosesAndShutsDownOnceAndNothingFollows) {
  {
    auto pad = connected_pad();
    // cleanup closes the open handle and quits the library once; the later cleanup, poll and a
    // second of scheduled time add no calls.
    pad->cleanup();
    EXPECT_FALSE(pad->polling());
    EXPECT_FALSE(pad->connected());
    EXPECT_EQ(library.closes, 1);
    EXPECT_EQ(library.quits, 1);
    const int calls = library.calls;
    pad->cleanup();
    pad->poll();
    scheduler.advance(1000);
    EXPECT_EQ(library.calls, calls);
  }  // the destructor cleans up again: still nothing
  EXPECT_EQ(library.quits, 1);

  // Without an explicit cleanup the destructor does it.
  const int quits = library.quits;
  { auto pad = connected_pad(); }
  EXPECT_EQ(library.quits, quits + 1);
  EXPECT_EQ(scheduler.repeating_tasks(), 0);
}

// ----------------------------------------------------------------- real SDL

TEST(SdlJoystickLibrary, InitialisesWithoutDevicesAndLeavesTheSignalHandlersAlone) {
  // The process-wide real library; the test runs only when SDL2 can be loaded and never needs a
  // device.
  JoystickLibrary& sdl = sdl_joystick_library();
  if (!sdl.load().available) GTEST_SKIP() << "SDL2 is not installed";
  ManualScheduler scheduler;
  log::ScopedLogCapture capture;
  // Empty actions: with no controller present no callback is expected to run.
  Gamepad pad(sdl, scheduler, {});
  pad.set_up();
  EXPECT_TRUE(capture.contains(Level::Info, "Gamepad system initialized. Controllers detected: "));
  EXPECT_FALSE(capture.contains("Gamepad initialization failed"));
  EXPECT_TRUE(pad.polling());
  // SDL can install its own handlers for these signals when it initialises; the test requires that
  // set_up leaves both at their default disposition.
  for (int signal : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    // A null new action makes sigaction only read the current one.
    ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
  }
  // Four polls against the real library with no devices must log no warning mentioning the
  // gamepad.
  scheduler.advance(Gamepad::kPollIntervalMs * 4);
  EXPECT_FALSE(capture.contains(Level::Warning, "Gamepad"));
  pad.cleanup();
  EXPECT_FALSE(pad.polling());
}

}  // namespace
}  // namespace qiro::gui
