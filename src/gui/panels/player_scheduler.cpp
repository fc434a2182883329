/*
 * Backs PlayerScheduler with Qt timers on the GUI thread. Single shots are queued on a private
 * context object, so destroying the scheduler drops those not yet run. run_every returns a task
 * owning a running QTimer, which stops when that task is destroyed. now_seconds reads the steady
 * clock, so its values never go backward and suit measuring intervals.
 */
#include "gui/panels/player_scheduler.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <utility>

namespace qiro::gui {

namespace {

class QtRepeatingTask : public RepeatingTask {
 public:
  QtRepeatingTask(int interval_ms, std::function<void()> task) {
    timer_.setInterval(interval_ms);
    QObject::connect(&timer_, &QTimer::timeout, std::move(task));
    timer_.start();
  }

 private:
  QTimer timer_;
};

class QtPlayerScheduler : public PlayerScheduler {
 public:
  void run_when_idle(std::function<void()> task) override { QTimer::singleShot(0, &context_, std::move(task)); }
  void run_after(int delay_ms, std::function<void()> task) override {
    QTimer::singleShot(delay_ms, &context_, std::move(task));
  }
  std::unique_ptr<RepeatingTask> run_every(int interval_ms, std::function<void()> task) override {
    return std::make_unique<QtRepeatingTask>(interval_ms, std::move(task));
  }
  double now_seconds() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  // Pending single shots belong to it and go with it.
  QObject context_;
};

}  // namespace

std::shared_ptr<PlayerScheduler> make_qt_player_scheduler() { return std::make_shared<QtPlayerScheduler>(); }

}  // namespace qiro::gui
