#include "app_main.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include <QApplication>

#include "core/audio_engine.h"
#include "core/audio_output.h"
#include "core/base/logging.h"
#include "core/native_spatial_player.h"
#include "core/state_manager.h"
#include "gui/drag_drop.h"
#include "gui/modular_main_window.h"
#include "integration/sampler_bridge.h"

namespace qiro::app {

void load_components() {
  state_manager();
  TransparentSamplerBridge::log_decoder_availability();
  TransparentAudioEngine::log_output_availability(audio_output());
  NativeSpatialAudioEngine::log_output_library_status();
  // Settles file-drop support and writes its availability record.
  gui::is_available();
  // Components that log while loading are created here, after logging is
  // configured and before the banner.
}

namespace {

// An error escaping a window's event handler or timer is logged and the event
// loop goes on; left alone it would unwind through Qt and end the program.
class GuardedApplication : public QApplication {
 public:
  GuardedApplication(int& argc, char** argv, Logger& log) : QApplication(argc, argv), log_(log) {}

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      log_.exception("Exception in GUI callback");
    }
    return false;
  }

 private:
  Logger& log_;
};

void write_banner(Logger& log) {
  log.info("Starting QIRO Studio");
  log.info("==================================================");
  log.info("Features:");
  log.info("  \u2022 Dockable panels that can be shown/hidden");
  log.info("  \u2022 Magnetic snapping between panels");
  log.info("  \u2022 Completely customizable workspace");
  log.info("  \u2022 Layout presets and persistence");
  log.info("  \u2022 View menu controls all panel visibility");
}

// The project file named on the command line, if any.
std::optional<std::string> project_file_argument(int argc, char** argv, Logger& log) {
  if (argc < 2 || argv[1] == nullptr || argv[1][0] == '\0') return std::nullopt;
  if (argc > 2) log.warning("Ignoring {} extra command-line argument(s)", argc - 2);
  // Absolute, so the recent list and autosave do not depend on where the program started.
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(argv[1]), error);
  return error ? std::string(argv[1]) : absolute.string();
}

}  // namespace

int run_main(int argc, char** argv, const MainWindowFactory& make_window) {
  Logger* log = nullptr;
  try {
    log = &log::setup_logging();
  } catch (const std::exception& e) {
    std::cerr << "Cannot set up logging: " << e.what() << std::endl;
    return 2;
  }

  load_components();
  write_banner(*log);

  const std::optional<std::string> project_file = project_file_argument(argc, argv, *log);
  // Qt sees only the program's name: the one argument is ours.
  int qt_argc = 1;
  char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("qiro-studio"), nullptr};
  GuardedApplication application(qt_argc, qt_argv, *log);
  // Lets the desktop match the window to the installed desktop entry and its icon.
  QGuiApplication::setDesktopFileName("qiro-studio");

  try {
    std::unique_ptr<gui::ModularMainWindow> window =
        make_window ? make_window() : std::make_unique<gui::ModularMainWindow>();
    window->run(project_file);
  } catch (const std::exception& e) {
    log->exception("Error starting QIRO Studio: {}", e.what());
    return 1;
  }
  return 0;
}

}  // namespace qiro::app
