#pragma once
// What every fuzz target shares: the input as text or as a file, a check
// that stops the run with a message (a finding), and the rule that a
// reader's refusal is an answer, not a finding, while running out of memory
// is one.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace qiro::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: reported and aborted, so that
// libFuzzer keeps the input.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) finding(what);
}

// Runs `body`; an exception derived from std::exception is the reader's
// answer to bad input, except std::bad_alloc: sizing an allocation from
// input is a fault.
template <class Body>
void run_refusals_allowed(Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    finding("std::bad_alloc: an allocation sized from the input");
  } catch (const std::exception&) {
  }
}

// The input as a file, for readers that take a path: a file in memory
// (memfd) reached through links named input<extension>, one per extension
// given, in a temporary folder. hold() replaces the file's content.
class MemoryFile {
 public:
  explicit MemoryFile(std::span<const char* const> extensions) {
    fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) finding("memfd_create failed");
    char pattern[] = "/tmp/qiro-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) finding("mkdtemp failed");
    folder_ = pattern;
    const std::string target = "/proc/self/fd/" + std::to_string(fd_);
    for (const char* extension : extensions)
      std::filesystem::create_symlink(target, folder_ / ("input" + std::string(extension)));
  }
  ~MemoryFile() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // The path of the link named for `extension` to a file holding the bytes.
  std::string hold(const std::uint8_t* data, std::size_t size, const char* extension) const {
    if (::ftruncate(fd_, 0) != 0) finding("ftruncate failed");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) finding("pwrite failed");
      done += static_cast<std::size_t>(n);
    }
    return (folder_ / ("input" + std::string(extension))).string();
  }

 private:
  int fd_ = -1;
  std::filesystem::path folder_;
};

}  // namespace qiro::fuzz
