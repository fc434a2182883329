#include "gui/export_runner.h"

#include <QMetaObject>
#include <utility>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/base/logging.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.export_runner"); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// An export is background work: the calling thread yields the CPU to the GUI
// and audio threads when they want it.
void lower_this_threads_priority() {
#if defined(__linux__)
  constexpr int kBackgroundNice = 10;
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kBackgroundNice);
#endif
}

}  // namespace

ExportRunner::ExportRunner(QObject* parent) : QObject(parent) {}

ExportRunner::~ExportRunner() {
  {
    std::lock_guard lock(mutex_);
    if (unfinished_ > 0) logger().info("Waiting for {} export(s) to finish...", unfinished_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

int ExportRunner::start(SceneExportJob job) {
  int number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++last_number_;
    if (!job.cancel) job.cancel = std::make_shared<CancelFlag>();
    flags_.emplace_back(number, job.cancel);
    queue_.push_back({number, std::move(job)});
    ++unfinished_;
    // One worker for the runner's life, started with the first job.
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  wake_.notify_all();
  return number;
}

void ExportRunner::cancel(int job) {
  std::lock_guard lock(mutex_);
  for (const auto& [number, flag] : flags_)
    if (number == job) flag->cancel();
}

bool ExportRunner::busy() const {
  std::lock_guard lock(mutex_);
  return unfinished_ > 0;
}

void ExportRunner::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return unfinished_ == 0; });
}

void ExportRunner::work() {
  lower_this_threads_priority();
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mutex_);
      // Started jobs run even when the runner is going: the user asked for them.
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    run(next);
    {
      std::lock_guard lock(mutex_);
      --unfinished_;
      std::erase_if(flags_, [&](const auto& entry) { return entry.first == next.number; });
    }
    idle_.notify_all();
  }
}

void ExportRunner::run(const Queued& queued) {
  const int number = queued.number;
  // Queued calls with this object as context: Qt drops those still pending
  // when the object goes, and the object outlives this thread.
  QMetaObject::invokeMethod(
      this, [this, number] { Q_EMIT started(number); }, Qt::QueuedConnection);
  const SceneExportResult result = export_scene(queued.job, [this, number](int percent, const std::string& label) {
    QMetaObject::invokeMethod(
        this, [this, number, percent, text = qtext(label)] { Q_EMIT progress(number, percent, text); },
        Qt::QueuedConnection);
  });
  QMetaObject::invokeMethod(
      this, [this, number, result] { Q_EMIT finished(number, result); }, Qt::QueuedConnection);
}

}  // namespace qiro::gui
