#pragma once
// The program's start-up procedure, kept apart from main() so tests can run
// it with a main window factory that fails.

#include <functional>
#include <memory>

namespace qiro::gui {
class ModularMainWindow;
}

namespace qiro::app {

using MainWindowFactory = std::function<std::unique_ptr<gui::ModularMainWindow>()>;

// Logging first, then the load-time components, the banner, the main window
// and its event loop. Returns the process exit status: 0 after the event
// loop, 1 when the main window cannot be built, 2 when logging cannot be set
// up (the error goes to standard error). A first argument names a project
// file to open once the window shows; Qt gets only the program name.
int run_main(int argc, char** argv, const MainWindowFactory& make_window = {});

// Creates the components that exist before the main window (the state
// manager and the facilities that report their availability at load time).
void load_components();

}  // namespace qiro::app
