#pragma once
// The small modal window that asks for a name: a label, a one-line entry
// holding the proposal (all selected, with the focus) and OK / Cancel at the
// right. Return acts as OK, Escape as Cancel; closing the window answers
// nothing. It opens above its parent window (see TextPrompt).

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QString>
#include <optional>

#include "gui/error_dialogs.h"

class QLineEdit;
class QPushButton;

namespace qiro::gui {

class NameDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kWidth = 400;
  static constexpr int kMargin = 20;
  static constexpr int kMinimumTop = 50;

  NameDialog(QWidget* parent, const TextPrompt& prompt);

  // The entry's text after OK or Return; none after Cancel, Escape or close.
  std::optional<QString> answer() const;

  QLineEdit* entry() const { return entry_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }

  // The window's top-left corner for a parent window whose frame starts at
  // `parent_frame_top_left` and whose client area is `parent_width` wide.
  static QPoint placement(QPoint parent_frame_top_left, int parent_width, const TextPrompt& prompt);

 private:
  QLineEdit* entry_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace qiro::gui
