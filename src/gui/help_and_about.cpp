/*
 * Holds the help guide and the about text as UTF-8 literals and builds the two Help-menu windows
 * from them. open_help_dialog makes an application-modal dialog with a read-only text view of
 * help_text() and a Close button, places it by the screen's size, shows it without blocking and
 * returns it; the dialog deletes itself when closed. show_about_box hands about_text() to the
 * shared dialog backend as an information message.
 */
#include "gui/help_and_about.h"

#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/error_dialogs.h"
#include "gui/theme.h"

namespace qiro::gui {

namespace {

const char* const kHelpText =
    "Getting Started with QIRO Studio\n"
    "\n"
    "1. LOAD AUDIO FILES\n"
    "   \u2022 View \u2192 Audio Sources to open the sources panel\n"
    "   \u2022 Click \"Add Audio Files\" to import WAV, MP3, FLAC, or OGG files\n"
    "   \u2022 Sources appear in the list with individual controls\n"
    "\n"
    "2. POSITION SOURCES IN 3D SPACE\n"
    "   \u2022 View \u2192 Spatial Player to open the spatial audio panel\n"
    "   \u2022 Drag sources in the 3D view to position them\n"
    "   \u2022 Use X, Y, Z sliders for precise positioning\n"
    "\n"
    "3. EXPERIENCE SPATIAL AUDIO\n"
    "   \u2022 Click Play to hear your spatial mix\n"
    "   \u2022 Use WASD keys to walk around inside the music\n"
    "   \u2022 Q/E keys move up and down\n"
    "   \u2022 Solo/Mute individual sources for isolation\n"
    "\n"
    "4. EXPORT INTERACTIVE AUDIO\n"
    "   \u2022 File \u2192 Export to QIRO to create shareable files\n"
    "   \u2022 Choose quality level (1st-7th order ambisonic)\n"
    "   \u2022 Share .qiro files that play in web browsers\n"
    "\n"
    "KEYBOARD SHORTCUTS\n"
    "   \u2022 Space: Play/Pause\n"
    "   \u2022 R: Stop playback\n"
    "   \u2022 W/A/S/D: Move forward/left/back/right\n"
    "   \u2022 Q/E: Move up/down\n"
    "   \u2022 Ctrl+Z: Undo last action\n"
    "   \u2022 Ctrl+Shift+Z: Redo last undone action\n"
    "   \u2022 Ctrl+N: New project\n"
    "   \u2022 Ctrl+O: Open project\n"
    "   \u2022 Ctrl+S: Save project\n"
    "   \u2022 Ctrl+E: Export to QIRO\n"
    "   \u2022 F1: Show this help\n"
    "\n"
    "PANEL LAYOUTS\n"
    "   \u2022 View \u2192 Layout \u2192 Default Layout: Standard workflow\n"
    "   \u2022 View \u2192 Layout \u2192 Compact Layout: Minimal panels\n"
    "   \u2022 View \u2192 Layout \u2192 Wide Layout: Spread across large screen\n"
    "\n"
    "Press F1 anytime to show this help.";

// The closing characters are \U escapes outside the Basic Multilingual Plane, which come through
// intact only because about_text() decodes the literal as UTF-8.
const char* const kAboutText =
    "QIRO Studio v1.0\n"
    "\n"
    "Revolutionary Spatial Audio Creation Software\n"
    "\n"
    "Create interactive audio experiences where listeners \n"
    "can walk around inside the music using WASD controls.\n"
    "\n"
    "Patent-pending QIRO format technology\n"
    "\n"
    "\U0001F3B5 The spatial audio revolution starts here \U0001F3B5";

}  // namespace

QString help_text() { return QString::fromUtf8(kHelpText); }

QString about_text() { return QString::fromUtf8(kAboutText); }

QDialog* open_help_dialog(QWidget* owner) {
  auto* dialog = new QDialog(owner);
  // With WA_DeleteOnClose, closing the window by either the Close button or the title bar deletes
  // the dialog, so the pointer this function returns must not be kept past that close.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("QIRO Studio - Help");
  // 700 by 600 is the size the centring below assumes, through its 350 and 300 half-sizes.
  dialog->resize(700, 600);
  Theme::apply_to_widget(dialog, Theme::BACKGROUND_PRIMARY, Theme::TEXT_PRIMARY);

  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(20);
  auto* text = new QTextEdit(dialog);
  text->setReadOnly(true);
  text->setPlainText(help_text());
  text->setLineWrapMode(QTextEdit::WidgetWidth);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont monaco("Monaco", 11);
  monaco.setStyleHint(QFont::TypeWriter);  // a monospaced stand-in where Monaco is missing
  text->setFont(monaco);
  text->setFrameShape(QFrame::NoFrame);
  set_style_declarations(text, {{"background-color", Theme::BACKGROUND_SECONDARY},
                                {"color", Theme::TEXT_PRIMARY},
                                {"border", "0px"},
                                {"padding", "15px"}});
  // Stretch factor 1 gives the text view all spare height; the button row keeps its natural size.
  layout->addWidget(text, 1);

  auto* close = new QPushButton("Close", dialog);
  close->setFlat(true);
  close->setCursor(Qt::PointingHandCursor);
  QFont font("Helvetica", 12);
  font.setBold(true);
  close->setFont(font);
  set_style_declarations(
      close,
      {{"background-color", Theme::ACCENT_PRIMARY}, {"color", "#FFFFFF"}, {"border", "0px"}, {"padding", "10px 30px"}});
  // close() rather than accept(): with the delete-on-close attribute, this is what frees the
  // dialog.
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  layout->addWidget(close, 0, Qt::AlignHCenter);

  // Falls back to the primary screen when there is no owner or the owner has no screen yet; with
  // no screen at all the window keeps wherever the platform puts it.
  QScreen* screen = owner != nullptr ? owner->screen() : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QSize size = screen->size();
    // Uses the screen's size alone: on a 1920x1080 screen the top-left corner goes to (960 - 350,
    // 540 - 300) = (610, 240).
    dialog->move(size.width() / 2 - 350, size.height() / 2 - 300);
  }
  // Other windows take no input until this one closes, yet show() returns at once instead of
  // blocking as exec() would.
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  // Focus goes to the text so the keyboard can scroll it straight away.
  text->setFocus();
  return dialog;
}

void show_about_box(QWidget* owner) {
  dialog_backend().message(MessageKind::Info, owner, "About QIRO Studio", about_text());
}

}  // namespace qiro::gui
