#pragma once
// A real value that tells its watchers when it changes. Editors bind their
// sliders and entries to it (real_value_binding.h), so it always holds what
// the user set.
//
// Threads: GUI thread only.

#include <QObject>

namespace qiro::gui {

class ObservableReal : public QObject {
  Q_OBJECT
 public:
  explicit ObservableReal(double value = 0.0, QObject* parent = nullptr) : QObject(parent), value_(value) {}
  double get() const { return value_; }
  // Stores the value and emits changed() when it differs from the held one.
  void set(double value) {
    if (value == value_) return;
    value_ = value;
    Q_EMIT changed(value_);
  }

 Q_SIGNALS:
  void changed(double value);

 private:
  double value_;
};

}  // namespace qiro::gui
