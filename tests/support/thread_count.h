#pragma once
// The number of threads of this process, as Linux lists them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace qiro::testing {

inline std::size_t thread_count() {
  // ThreadSanitizer starts a helper thread of its own when the program first
  // creates a thread. One short thread, once, starts it before any count, so
  // counts taken before and after the code under test compare alike.
  static const bool helper_threads_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helper_threads_started;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// The thread count once it has come down to `expected`, or after two seconds.
// A joined thread's entry can outlive the join for a moment: the kernel
// releases it just after the thread's last step.
inline std::size_t thread_count_settled_at(std::size_t expected) {
  std::size_t count = thread_count();
  for (int waited_ms = 0; count != expected && waited_ms < 2000; ++waited_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = thread_count();
  }
  return count;
}

}  // namespace qiro::testing
