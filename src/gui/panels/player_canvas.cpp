/*
 * Implements the canvas as a thin QWidget. show_items stores a new display list and asks for a
 * repaint only when it differs from the shown one, and paintEvent fills the background and hands
 * the stored list to the painter. Every input, resize and focus-loss event is forwarded unchanged
 * to the handler.
 */
#include "gui/panels/player_canvas.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <utility>

namespace qiro::gui {

PlayerCanvas::PlayerCanvas(CanvasInputHandler& handler, QWidget* parent) : QWidget(parent), handler_(handler) {
  setObjectName("SpatialPlayerCanvas");
  // paintEvent fills the whole rect itself, so Qt need not clear the widget first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Lets the canvas take keyboard focus by click or Tab, so its keys reach the handler.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::CrossCursor);
  // Without tracking, Qt sends move events only while a mouse button is held.
  setMouseTracking(false);
}

bool PlayerCanvas::show_items(DisplayList items) {
  // An equal list leaves the widget and repaints_requested_ untouched.
  if (items == items_) return false;
  items_ = std::move(items);
  ++repaints_requested_;
  update();
  return true;
}

bool PlayerCanvas::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is dropped, so keypad keys count as unmodified presses.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::NoModifier && handler_.handles_key(key->key())) {
      event->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void PlayerCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(kBackground));
  painter_.paint(painter, items_);
}

void PlayerCanvas::keyPressEvent(QKeyEvent* event) { handler_.on_key_press(*event); }

void PlayerCanvas::keyReleaseEvent(QKeyEvent* event) { handler_.on_key_release(*event); }

void PlayerCanvas::mousePressEvent(QMouseEvent* event) { handler_.on_mouse_press(*event); }

void PlayerCanvas::mouseMoveEvent(QMouseEvent* event) { handler_.on_mouse_move(*event); }

void PlayerCanvas::mouseReleaseEvent(QMouseEvent* event) { handler_.on_mouse_release(*event); }

void PlayerCanvas::wheelEvent(QWheelEvent* event) { handler_.on_wheel(*event); }

void PlayerCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  handler_.on_canvas_resized();
}

void PlayerCanvas::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  handler_.on_focus_lost();
}

}  // namespace qiro::gui
