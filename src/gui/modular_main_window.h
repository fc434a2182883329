#pragma once

#include <QMainWindow>

namespace qiro::gui {

// The application's main window.
class ModularMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit ModularMainWindow(QWidget* parent = nullptr);
  // Shows the window and runs the event loop until it ends; returns its status.
  int run();
};

}  // namespace qiro::gui
