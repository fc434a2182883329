/*
 * Tests run_main, the studio's start-up routine, through a fixture that sets up a temporary home
 * folder, installs a fake audio output and calls run_main with a window factory. Each test then
 * reads the day's log file and checks which records appear and in what order: start-up, a factory
 * that throws, a GUI callback that throws, and a home where the log folder cannot exist.
 */
#include "app_main.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <stdexcept>

#include "core/audio_output.h"
#include "core/base/logging.h"
#include "gui/modular_main_window.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::app {
namespace {

class RunMainTest : public ::testing::Test {
 protected:
  // Resets the log sinks again, so a test that fails before run returns still leaves no sink on
  // the temporary home.
  ~RunMainTest() override { log::reset_sinks(); }

  int run(const MainWindowFactory& factory) {
    // Static storage, because argv needs mutable char pointers that outlive the call.
    static char name[] = "qiro-studio";
    char* argv[] = {name, nullptr};
    ::testing::internal::CaptureStdout();
    // Standard output is captured and then thrown away, which keeps start-up chatter out of the
    // test output.
    const int status = run_main(1, argv, factory);
    ::testing::internal::GetCapturedStdout();
    log::reset_sinks();
    return status;
  }
  std::string day_log() const { return testing::read_bytes(log::log_file_path(home.path())); }

  // Declared first, so the temporary home exists before the audio output is installed, and it is
  // removed last.
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  ScopedAudioOutput use_output{fake_output};
};

std::size_t position_of(const std::string& text, const std::string& part) {
  const std::size_t at = text.find(part);
  // A missing part fails the test, names the text, and still returns npos.
  EXPECT_NE(at, std::string::npos) << part;
  return at;
}

// First in this file: the load-time records are written once per process.
TEST_F(RunMainTest, StartsLoadsWritesTheBannerAndEndsWithZero) {
  const int status = run([] {
    auto window = std::make_unique<gui::ModularMainWindow>("/no/icon.png");
    QTimer::singleShot(0, window.get(), [w = window.get()] { w->close(); });
    return window;
  });
  EXPECT_EQ(status, 0);
  const std::string log = day_log();
  const std::size_t loaded = position_of(log, " - INFO - Native drag-and-drop available - full drag-and-drop enabled");
  const std::size_t banner = position_of(log, " - INFO - Starting QIRO Studio\n");
  const std::size_t window = position_of(log, "Using drag-and-drop capable root window");
  // Load-time records come before the banner, and the banner comes before the window's own
  // records.
  EXPECT_LT(position_of(log, "State Manager initialized"), loaded);
  EXPECT_LT(loaded, banner);
  EXPECT_LT(banner, position_of(log, "  \u2022 View menu controls all panel visibility"));
  EXPECT_LT(banner, window);
}

TEST_F(RunMainTest, FailingMainWindowIsLoggedWithExitStatusOne) {
  const int status =
      run([]() -> std::unique_ptr<gui::ModularMainWindow> { throw std::runtime_error("window exploded"); });
  EXPECT_EQ(status, 1);
  const std::string log = day_log();
  const std::size_t record = position_of(log, " - ERROR - Error starting QIRO Studio: window exploded\n");
  // The error's type and text follow on the next line.
  EXPECT_NE(log.find("window exploded", record + 60), std::string::npos);
  EXPECT_LT(position_of(log, "Starting QIRO Studio"), record);
}

TEST_F(RunMainTest, FailingGuiCallbackIsLoggedAndTheLoopGoesOn) {
  bool later_callback_ran = false;
  const int status = run([&] {
    auto window = std::make_unique<gui::ModularMainWindow>("/no/icon.png");
    // The first callback throws. The one at 50 ms must still run and close the window, which shows
    // the event loop survived.
    QTimer::singleShot(0, window.get(), [] { throw std::runtime_error("button handler failed"); });
    QTimer::singleShot(50, window.get(), [&later_callback_ran, w = window.get()] {
      later_callback_ran = true;
      w->close();
    });
    return window;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(later_callback_ran);
  const std::string log = day_log();
  EXPECT_NE(log.find(" - ERROR - Exception in GUI callback\n"), std::string::npos);
  EXPECT_NE(log.find("button handler failed"), std::string::npos);
  EXPECT_EQ(log.find("Error starting QIRO Studio"), std::string::npos);
}

TEST_F(RunMainTest, UnusableLogFolderStopsBeforeAnyWindow) {
  // A plain file where the log folder belongs means the folder cannot be created.
  testing::write_bytes(home.path() / ".qiro_studio", "a file where the folder belongs");
  bool window_built = false;
  ::testing::internal::CaptureStderr();
  const int status = run([&]() -> std::unique_ptr<gui::ModularMainWindow> {
    window_built = true;
    return nullptr;
  });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The factory is never called, and the failure shows up only on standard error.
  EXPECT_NE(status, 0);
  EXPECT_FALSE(window_built);
  EXPECT_FALSE(errors.empty());
}

}  // namespace
}  // namespace qiro::app
