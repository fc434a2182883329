#pragma once
// Stopping a long operation (an export, a render) on request.
//
// Whoever may stop the operation holds a CancelFlag; the thread that runs it
// installs the flag with a CancelScope for as long as it works. Loops deep
// inside (writing chunks, rendering blocks, converting layers) call
// throw_if_cancelled() between units of work, so no function on the way
// needs a parameter for it. The exception unwinds through the writers, whose
// destructors remove their temporary files: a stopped operation leaves no
// file behind.
//
// CancelFlag::cancel() only stores to a lock-free atomic, so a signal
// handler may call it (Ctrl+C on the command line).

#include <atomic>
#include <stdexcept>

namespace qiro {

// Thrown where a cancelled operation stops.
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("Cancelled") {}
};

class CancelFlag {
 public:
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "cancel() must be safe in a signal handler");
  std::atomic<bool> cancelled_{false};
};

// Installs `flag` (which may be null: nothing to watch) as the calling
// thread's for the scope's life; the previous one comes back at its end.
class CancelScope {
 public:
  explicit CancelScope(const CancelFlag* flag) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelFlag* previous_;
};

// Throws OperationCancelled when the calling thread's flag is set.
void throw_if_cancelled();

}  // namespace qiro
