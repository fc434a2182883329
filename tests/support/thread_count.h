#pragma once
// The number of threads of this process, as Linux lists them.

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

}  // namespace qiro::testing
