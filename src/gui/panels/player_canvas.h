#pragma once
// The spatial player's canvas: it paints the frame's display list on the
// dark map background and hands keys, pointer, wheel, resize and focus loss
// to its input handler (the player).
//
// Keys under Qt: the main window binds Space and R as window shortcuts, and
// Qt lets a tool window's keys reach its parent window's shortcuts. The
// canvas therefore claims the unmodified keys its handler takes (answering
// ShortcutOverride), so they come to the canvas as key presses instead.
//
// Threads: GUI thread only.

#include <QWidget>
#include <cstddef>

#include "gui/panels/spatial_player_drawing.h"

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

namespace qiro::gui {

class CanvasInputHandler {
 public:
  virtual ~CanvasInputHandler() = default;
  // Whether an unmodified press of `key` (a Qt::Key) is the canvas's own.
  virtual bool handles_key(int key) const = 0;
  virtual void on_key_press(QKeyEvent& event) = 0;
  virtual void on_key_release(QKeyEvent& event) = 0;
  virtual void on_mouse_press(QMouseEvent& event) = 0;
  virtual void on_mouse_move(QMouseEvent& event) = 0;
  virtual void on_mouse_release(QMouseEvent& event) = 0;
  virtual void on_wheel(QWheelEvent& event) = 0;
  virtual void on_canvas_resized() = 0;
  virtual void on_focus_lost() = 0;
};

class PlayerCanvas : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kBackground = "#1a1a2e";

  PlayerCanvas(CanvasInputHandler& handler, QWidget* parent);

  // Shows `items`; false (and no repaint) when they equal the list shown.
  bool show_items(DisplayList items);
  const DisplayList& items() const { return items_; }
  // Repaints asked for by show_items (not those the window system asks for).
  std::size_t repaints_requested() const { return repaints_requested_; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  CanvasInputHandler& handler_;
  DisplayList items_;
  CanvasPainter painter_;
  std::size_t repaints_requested_ = 0;
};

}  // namespace qiro::gui
