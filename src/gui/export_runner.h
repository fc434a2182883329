#pragma once
// The main window's exports, run one at a time on a worker thread.
//
// An export belongs to the window, not to the dialog that asked for it: a
// closed dialog only stops listening, and the export goes on to its end.
// Jobs run in the order they were started; a job started while another runs
// waits for it (two at once would share the disk and double the memory). Destroying the
// runner waits until every started job has ended, so the window that owns it
// never goes while a worker still writes.
//
// cancel() stops a job, queued or running: it ends as soon as the export
// reaches its next step, chunk or block, with nothing left on disk.
//
// Threads: start(), cancel(), busy() and wait() on the GUI thread. The worker reports
// through queued calls on this object, so every signal arrives on the GUI
// thread; updates still queued when the runner goes are dropped with it.

#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "integration/scene_export.h"

namespace qiro::gui {

class ExportRunner : public QObject {
  Q_OBJECT
 public:
  explicit ExportRunner(QObject* parent = nullptr);
  ~ExportRunner() override;
  ExportRunner(const ExportRunner&) = delete;
  ExportRunner& operator=(const ExportRunner&) = delete;

  // Queues the job and returns its number (from 1).
  int start(SceneExportJob job);
  // Asks job `job` to stop; it finishes as cancelled. A job that has ended
  // is not touched.
  void cancel(int job);
  // A job has been started and has not ended yet.
  bool busy() const;
  // Blocks until every started job has ended (their signals may still be queued).
  void wait();

 Q_SIGNALS:
  // The job left the queue and began (after any job before it ended).
  void started(int job);
  void progress(int job, int percent, const QString& label);
  // What the job wrote, or why it wrote nothing.
  void finished(int job, const qiro::SceneExportResult& result);

 private:
  struct Queued {
    int number = 0;
    SceneExportJob job;
  };
  void work();
  void run(const Queued& queued);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Queued> queue_;
  // The cancel flag of every job that has not ended.
  std::vector<std::pair<int, std::shared_ptr<CancelFlag>>> flags_;
  int last_number_ = 0;
  int unfinished_ = 0;  // queued or running
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qiro::gui
