#pragma once
// The spatial player's timers and clock behind one small interface: the idle
// frame, the 33 ms loop, the 50 ms retry, the notification clear, the gamepad
// poll and the 30 s report clock. The program uses Qt's timers; tests hand in
// a scheduler they run by hand, so no test waits for time to pass.
//
// Threads: GUI thread only.

#include <functional>
#include <memory>

namespace qiro::gui {

// A repeating task runs until its handle is dropped.
class RepeatingTask {
 public:
  virtual ~RepeatingTask() = default;
};

class PlayerScheduler {
 public:
  virtual ~PlayerScheduler() = default;
  // Runs `task` once, when the GUI thread is next idle.
  virtual void run_when_idle(std::function<void()> task) = 0;
  // Runs `task` once, `delay_ms` from now.
  virtual void run_after(int delay_ms, std::function<void()> task) = 0;
  // Runs `task` every `interval_ms` until the handle goes.
  virtual std::unique_ptr<RepeatingTask> run_every(int interval_ms, std::function<void()> task) = 0;
  // Seconds on a clock that never goes back.
  virtual double now_seconds() const = 0;
};

// Qt's timers and the steady clock. Tasks not yet run are dropped with it.
std::shared_ptr<PlayerScheduler> make_qt_player_scheduler();

}  // namespace qiro::gui
