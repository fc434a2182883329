#pragma once
// One real value shown and edited by a slider and, optionally, an entry.
//
// The value lives in an ObservableReal; the slider and the entry only show
// it. Writes from code go to the value and are mirrored into the widgets with
// their signals blocked, so only user actions reach `on_user_change`:
// dragging or clicking the slider, keys on the slider, the fine wheel step,
// and Return or leaving the entry after typing a number.
//
// The slider works on a finer integer range (`steps_per_unit` per unit), so
// real values move smoothly. A value beyond the slider's range (typed into the
// entry) stays as typed; the slider shows its end and never writes the
// clamped value back. Entries take finite numbers only: "nan", "inf" and text
// that is not a number leave the value alone and the entry shows the current
// value again.

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

#include "gui/observable_real.h"

class QEvent;
class QLineEdit;
class QSlider;

namespace qiro::gui {

class RealValueBinding : public QObject {
  Q_OBJECT
 public:
  // Vertical wheel units per fine step (one notch of a common mouse wheel).
  static constexpr int kWheelUnitsPerStep = 120;

  struct Options {
    double low = 0.0;
    double high = 1.0;
    // Slider positions per unit of the value (100: steps of 0.01).
    int steps_per_unit = 100;
    // Slider key steps, in units of the value.
    double single_step = 0.1;
    double page_step = 1.0;
    // The fine wheel step, in units of the value; none leaves the slider's
    // own wheel handling in place.
    std::optional<double> wheel_step;
  };

  // Binds `value` to `slider` and `entry` (none for a slider alone). The
  // binding is a child of the slider and lives as long as it does.
  RealValueBinding(ObservableReal& value, QSlider* slider, QLineEdit* entry, Options options,
                   std::function<void()> on_user_change);

  // The fine adjustment: one wheel step up (direction > 0) or down, kept
  // within the slider's range and set to one decimal place; then the user
  // handler runs.
  void fine_step(int direction);

  // Takes the entry's text as a user edit: a finite number is stored and the
  // handler runs; anything else leaves the value alone. Either way the entry
  // then shows the current value.
  void commit_entry();

  // The entry's text for a value, to three decimals ("25.0", "0.07", "1.901").
  static QString entry_text(double value);

  QSlider* slider() const { return slider_; }
  QLineEdit* entry() const { return entry_; }
  const Options& options() const { return options_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show_value(double value);
  int slider_position(double value) const;
  void take_slider_position(int position);

  QPointer<ObservableReal> value_;
  QSlider* slider_;
  // The slider as the event filter sees it (identity only, never cast).
  const QObject* filtered_slider_ = nullptr;
  QLineEdit* entry_;
  Options options_;
  std::function<void()> on_user_change_;
  // Wheel units not yet turned into a step (small deltas of smooth wheels).
  int pending_wheel_units_ = 0;
};

}  // namespace qiro::gui
