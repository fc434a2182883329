#include "gui/project_commands.h"

#include <optional>

#include "core/base/logging.h"
#include "core/project_manager.h"
#include "gui/error_dialogs.h"
#include "gui/modular_main_window.h"

namespace qiro::gui {

namespace {

// These are the main window's commands: their records keep its logger name.
Logger& logger() { return get_logger("gui.modular_main_window"); }

}  // namespace

ProjectCommands::ProjectCommands(ModularMainWindow& window) : window_(window) {}

void ProjectCommands::new_project() { logger().warning("New Project is not available in this build yet"); }

void ProjectCommands::open_project() { logger().warning("Open Project is not available in this build yet"); }

bool ProjectCommands::save_project() {
  logger().warning("Save Project is not available in this build yet");
  return false;
}

bool ProjectCommands::save_project_as() {
  logger().warning("Save Project As is not available in this build yet");
  return false;
}

void ProjectCommands::start_autosave_timer() {}

void ProjectCommands::check_autosave_recovery() {}

void ProjectCommands::export_qiro() {
  if (!window_.is_panel_created("audio_sources")) window_.create_panel("audio_sources");
  logger().warning("Export to QIRO is not available in this build yet");
}

bool ProjectCommands::confirm_unsaved_changes(const QString& question) {
  if (!window_.project_manager()->is_project_modified()) return true;
  const std::optional<bool> answer = ask_yes_no_cancel("Unsaved Changes", question, &window_);
  if (!answer) return false;
  if (*answer) return window_.save_project();  // the window's, so a subclass's save is asked
  return true;
}

}  // namespace qiro::gui
