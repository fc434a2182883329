#pragma once
// The main window's project commands: new, open, save and save as, the
// periodic autosave and its recovery at start-up, export, and the
// unsaved-changes question they share. The main window's commands of the same
// names forward here (they stay overridable there, one by one); what needs
// the window (its project manager, its panels, its question boxes) is
// reached through it. Project files, autosave and export are not available
// in this build yet: those commands log that and do nothing.

#include <QString>

namespace qiro::gui {

class ModularMainWindow;

class ProjectCommands {
 public:
  explicit ProjectCommands(ModularMainWindow& window);

  void new_project();
  void open_project();
  // True when the project was saved.
  bool save_project();
  bool save_project_as();
  void start_autosave_timer();
  void check_autosave_recovery();
  void export_qiro();

  // Asks `question` in a yes/no/cancel box titled "Unsaved Changes" when the
  // project is modified. True when the command may go on: nothing to save,
  // No, or Yes and the window's save_project() succeeded.
  bool confirm_unsaved_changes(const QString& question);

 private:
  ModularMainWindow& window_;
};

}  // namespace qiro::gui
