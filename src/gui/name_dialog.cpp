/*
 * Builds the modal name prompt from a TextPrompt and places it over the parent's top-level window.
 * The dialog is kWidth wide and prompt.height tall. It is centred horizontally on that window and
 * sits prompt.offset_above above its frame, but never above kMinimumTop. answer() reads the entry
 * only once the dialog has been accepted.
 */
#include "gui/name_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/theme.h"

namespace qiro::gui {

namespace {

// Integer division rounding toward minus infinity, so a panel narrower than
// the dialog still centres it the same way on every side of zero.
int floor_div(int numerator, int denominator) {
  const int quotient = numerator / denominator;
  // Plain division truncates toward zero, so step down one when there is a remainder and the signs
  // differ. Example: a 393-wide parent gives 393 - 400 = -7, and -7 / 2 is -3 with remainder -1,
  // so the result is -4.
  return (numerator % denominator != 0 && (numerator < 0) != (denominator < 0)) ? quotient - 1 : quotient;
}

}  // namespace

NameDialog::NameDialog(QWidget* parent, const TextPrompt& prompt) : QDialog(parent, Qt::Dialog) {
  setWindowTitle(prompt.title);
  setWindowModality(Qt::ApplicationModal);
  setFixedSize(kWidth, prompt.height);
  Theme::apply_to_widget(this, Theme::BACKGROUND_SECONDARY, Theme::TEXT_PRIMARY);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(4);

  auto* label = new QLabel(prompt.label, this);
  label->setFont(Theme::FONT_NORMAL.font());
  layout->addWidget(label);

  entry_ = new QLineEdit(prompt.proposal, this);
  entry_->setFont(Theme::FONT_NORMAL.font());
  // Forty characters wide, as far as the window allows.
  entry_->setMinimumWidth(std::min(kWidth - 2 * kMargin, entry_->fontMetrics().averageCharWidth() * 40));
  entry_->selectAll();
  layout->addWidget(entry_);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(5);
  buttons->addStretch(1);
  ok_ = new QPushButton("OK", this);
  cancel_ = new QPushButton("Cancel", this);
  for (QPushButton* button : {ok_, cancel_}) {
    button->setFont(Theme::FONT_NORMAL.font());
    button->setCursor(Qt::PointingHandCursor);
    buttons->addWidget(button);
  }
  layout->addLayout(buttons);

  // Return anywhere in the window presses OK; Escape rejects (QDialog's own).
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  if (parent != nullptr) {
    const QWidget* top = parent->window();
    // The parent's top-level window is used, not the parent widget itself. Example: a frame at
    // (100, 80), a width of 1000 and an offset_above of 50 give x = 100 + 300 = 400 and y =
    // max(50, 30) = 50.
    move(placement(top->frameGeometry().topLeft(), top->width(), prompt));
  }
  entry_->setFocus();
}

std::optional<QString> NameDialog::answer() const {
  // result() stays Rejected unless accept() ran, so Cancel, Escape, closing the window or asking
  // before exec all give none.
  if (result() != QDialog::Accepted) return std::nullopt;
  return entry_->text();
}

QPoint NameDialog::placement(QPoint parent_frame_top_left, int parent_width, const TextPrompt& prompt) {
  return {parent_frame_top_left.x() + floor_div(parent_width - kWidth, 2),
          std::max(kMinimumTop, parent_frame_top_left.y() - prompt.offset_above)};
}

}  // namespace qiro::gui
