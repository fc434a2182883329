#pragma once
// Hand-over of state from ordinary threads to an audio callback.
//
// RealtimeSnapshot<T>: the publishing thread builds a whole new T and swaps
// one atomic pointer; the audio thread reads the current T for one block
// through a Reader, without locking or allocating. The publisher frees the old
// T itself (never the audio thread), after any reader that may still hold it
// has finished its block: a block is short, so the publisher waits briefly.
//
// DeferredStatusLog: an audio callback raises status flags with one atomic OR;
// a small background thread writes them to the log, since the callback itself
// must not log.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qiro {

template <class T>
class RealtimeSnapshot {
 public:
  RealtimeSnapshot() = default;
  ~RealtimeSnapshot() { delete current_.load(); }
  RealtimeSnapshot(const RealtimeSnapshot&) = delete;
  RealtimeSnapshot& operator=(const RealtimeSnapshot&) = delete;

  // Publishing side (one thread at a time).
  void publish(std::unique_ptr<T> next) {
    T* old = current_.exchange(next.release());
    while (readers_.load() != 0) std::this_thread::yield();
    delete old;
  }

  // Audio side: pins the current snapshot (may be nullptr) for its lifetime.
  class Reader {
   public:
    explicit Reader(const RealtimeSnapshot& owner) noexcept : owner_(owner) {
      owner_.readers_.fetch_add(1);
      value_ = owner_.current_.load();
    }
    ~Reader() { owner_.readers_.fetch_sub(1); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    const T* get() const noexcept { return value_; }

   private:
    const RealtimeSnapshot& owner_;
    const T* value_ = nullptr;
  };

 private:
  std::atomic<T*> current_{nullptr};
  mutable std::atomic<int> readers_{0};
};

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
