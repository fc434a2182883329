#pragma once
// DeferredStatusLog: an audio callback raises status flags with one atomic OR;
// a small background thread writes them to the log, since the callback itself
// must not log. (State going the other way, to the callback, goes through
// RealtimePublisher in core/base/realtime.h.)

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qiro {

class DeferredStatusLog {
 public:
  using Writer = std::function<void(unsigned flags)>;

  explicit DeferredStatusLog(Writer writer) : writer_(std::move(writer)) {}
  ~DeferredStatusLog() { stop(); }
  DeferredStatusLog(const DeferredStatusLog&) = delete;
  DeferredStatusLog& operator=(const DeferredStatusLog&) = delete;

  // Audio thread: real-time safe.
  void raise(unsigned flags) noexcept { pending_.fetch_or(flags); }

  // Starts the writer thread (no-op when running).
  void start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
  }
  // Writes what is pending and ends the writer thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    flush();
  }
  // Writes the pending flags now, if any.
  void flush() {
    if (const unsigned flags = pending_.exchange(0); flags != 0) writer_(flags);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  Writer writer_;
  std::atomic<unsigned> pending_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qiro
