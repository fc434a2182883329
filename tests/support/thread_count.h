#pragma once
// The number of threads of this process, as Linux lists them.

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace qiro::testing {

inline std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

}  // namespace qiro::testing
