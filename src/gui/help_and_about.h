#pragma once
// The Help menu's two dialogs: the "Getting Started" guide in its own modal
// window and the about box, with their texts.

#include <QString>

class QDialog;
class QWidget;

namespace qiro::gui {

// The guide shown by the help window.
QString help_text();
// The about box's text.
QString about_text();

// Opens the modal "QIRO Studio - Help" window as a child of `owner`, centred
// on `owner`'s screen; it deletes itself when closed.
QDialog* open_help_dialog(QWidget* owner);

// The information box "About QIRO Studio", owned by `owner`.
void show_about_box(QWidget* owner);

}  // namespace qiro::gui
