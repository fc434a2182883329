#include "gui/real_value_binding.h"

#include <fmt/format.h>

#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/base/py_format.h"

namespace qiro::gui {

namespace {

// The value rounded to one decimal place as its decimal text reads, so 9.95
// stays 9.95 and 0.1 + 0.2 becomes 0.3.
double to_one_decimal(double value) { return std::strtod(fmt::format("{:.1f}", value).c_str(), nullptr); }

}  // namespace

RealValueBinding::RealValueBinding(ObservableReal& value, QSlider* slider, QLineEdit* entry, Options options,
                                   std::function<void()> on_user_change)
    : QObject(slider),
      value_(&value),
      slider_(slider),
      entry_(entry),
      options_(options),
      on_user_change_(std::move(on_user_change)) {
  {
    const QSignalBlocker quiet(slider_);
    slider_->setRange(slider_position(options_.low), slider_position(options_.high));
    slider_->setSingleStep(std::max(1, static_cast<int>(std::lround(options_.single_step * options_.steps_per_unit))));
    slider_->setPageStep(std::max(1, static_cast<int>(std::lround(options_.page_step * options_.steps_per_unit))));
  }
  show_value(value.get());
  connect(&value, &ObservableReal::changed, this, [this](double v) { show_value(v); });
  // Every emission that gets through comes from the user: writes from code
  // are made with the slider's signals blocked.
  connect(slider_, &QSlider::valueChanged, this, [this](int position) { take_slider_position(position); });
  if (entry_ != nullptr) connect(entry_, &QLineEdit::editingFinished, this, [this] { commit_entry(); });
  if (options_.wheel_step) {
    filtered_slider_ = slider_;
    slider_->installEventFilter(this);
  }
}

QString RealValueBinding::entry_text(double value) {
  // To the millimetre: the value itself keeps every digit it was given.
  const double shown = std::strtod(fmt::format("{:.3f}", value).c_str(), nullptr);
  return QString::fromStdString(format_real(shown == 0.0 ? 0.0 : shown));
}

int RealValueBinding::slider_position(double value) const {
  const double scaled = std::round(value * options_.steps_per_unit);
  // Beyond int's range the slider clamps anyway; keep the cast defined.
  return static_cast<int>(std::clamp(scaled, -1e9, 1e9));
}

void RealValueBinding::show_value(double value) {
  {
    // Qt clamps an out-of-range position and would report the clamped value.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(slider_position(value));
  }
  if (entry_ != nullptr) {
    const QSignalBlocker quiet(entry_);
    entry_->setText(entry_text(value));
    entry_->setCursorPosition(0);  // a long number shows its start
  }
}

void RealValueBinding::take_slider_position(int position) {
  if (value_.isNull()) return;
  value_->set(static_cast<double>(position) / options_.steps_per_unit);
  if (on_user_change_) on_user_change_();
}

void RealValueBinding::fine_step(int direction) {
  if (value_.isNull() || !options_.wheel_step) return;
  const double step = *options_.wheel_step;
  const double current = value_->get();
  const double moved = direction > 0 ? std::min(current + step, options_.high) : std::max(current - step, options_.low);
  value_->set(to_one_decimal(moved));
  if (on_user_change_) on_user_change_();
}

void RealValueBinding::commit_entry() {
  if (value_.isNull() || entry_ == nullptr) return;
  const QString text = entry_->text().trimmed();
  if (text == entry_text(value_->get())) return;  // nothing was typed
  bool ok = false;
  const double typed = text.toDouble(&ok);
  if (ok && std::isfinite(typed)) {
    value_->set(typed);
    show_value(value_->get());  // "25" reads back as "25.0", also when the value is unchanged
    if (on_user_change_) on_user_change_();
  } else {
    show_value(value_->get());
  }
}

bool RealValueBinding::eventFilter(QObject* watched, QEvent* event) {
  if (watched == nullptr || watched != filtered_slider_ || event->type() != QEvent::Wheel)
    return QObject::eventFilter(watched, event);
  // The fine step replaces the slider's own wheel handling (several steps
  // per notch); the event stops here, so an enclosing scroll area stays put.
  auto* wheel = static_cast<QWheelEvent*>(event);
  pending_wheel_units_ += wheel->angleDelta().y();
  while (std::abs(pending_wheel_units_) >= kWheelUnitsPerStep) {
    const int direction = pending_wheel_units_ > 0 ? 1 : -1;
    pending_wheel_units_ -= direction * kWheelUnitsPerStep;
    fine_step(direction);
  }
  wheel->accept();
  return true;
}

}  // namespace qiro::gui
