#pragma once
// The welcome screen the main window shows while no panel is open: the title,
// the version and a four-step quick-start guide, centred in the window.

class QFrame;
class QWidget;

namespace qiro::gui {

// Builds the screen as a child of `parent`, ready to become its central widget.
QFrame* make_welcome_screen(QWidget* parent);

}  // namespace qiro::gui
