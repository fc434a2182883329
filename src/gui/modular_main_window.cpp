#include "gui/modular_main_window.h"

#include <QApplication>

namespace qiro::gui {

ModularMainWindow::ModularMainWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle("QIRO Studio v2.0");
  resize(1024, 768);
}

int ModularMainWindow::run() {
  show();
  return QApplication::exec();
}

}  // namespace qiro::gui
