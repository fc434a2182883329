#pragma once
// Writing user files safely: the bytes go to a temporary file beside the
// target, are flushed to disk, and the temporary file is renamed over the
// target. A failure at any point leaves the previous file untouched and
// removes the temporary file.
//
// The temporary file's name carries the writing process's id
// (".{name}.tmp-{pid}-XXXXXX"), so a writer that was killed can be told
// from one still at work: each new write to a target first removes the
// temporary files of that target whose process no longer exists (and those
// named without a process id, by earlier versions, once unwritten for a day).
//
// Tests reach the failure paths through FileFaultInjector (running as root
// ignores permissions, so chmod alone proves nothing).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qiro {

class AtomicFileWriter {
 public:
  // Opens a temporary file in the target's folder. Throws std::system_error.
  explicit AtomicFileWriter(std::filesystem::path target);
  // Without commit(), the temporary file is removed.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // Writes at a position, for writers that go back to fill in a header.
  // Counts towards bytes_written() like write(); the write position of
  // write() does not move.
  void write_at(std::uint64_t offset, const void* data, std::size_t size);
  // Reads back what was written; returns how many bytes were read.
  std::size_t read_at(std::uint64_t offset, void* out, std::size_t size);
  std::size_t bytes_written() const { return written_; }
  // Asks the kernel to start writing [offset, offset + size) to disk now,
  // without waiting, so a long write reaches the disk while the caller is
  // busy and commit()'s sync has little left. Only a hint: commit() still
  // syncs everything and reports any error.
  void start_writeback(std::uint64_t offset, std::size_t size) noexcept;
  // Flushes, syncs and renames over the target. Throws std::system_error.
  void commit();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary_path() const { return temp_path_; }

 private:
  void discard() noexcept;
  // How many of the next `size` bytes an injected full disk lets through.
  std::size_t room_before_fault(std::size_t size) const;
  // At the current position when `offset` is none.
  void write_bytes(std::optional<std::uint64_t> offset, const void* data, std::size_t size);

  std::filesystem::path target_;
  std::filesystem::path temp_path_;
  int fd_ = -1;
  std::size_t written_ = 0;
  bool committed_ = false;
};

// Writes the whole content atomically.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// Reads a whole file. Throws std::system_error (with the OS error) on failure.
std::string read_file(const std::filesystem::path& path);

// Failure seam for tests: while an injector is alive, file operations of
// this module consult it and fail as told.
class FileFaultInjector {
 public:
  struct Plan {
    bool fail_open = false;                                             // creating the temporary file
    std::size_t fail_after_bytes = static_cast<std::size_t>(-1);        // a write crossing this size (ENOSPC)
    bool fail_rename = false;                                           // the final rename
    bool fail_read = false;                                             // read_file (EACCES)
    std::function<bool(const std::filesystem::path&)> applies_to = {};  // default: every path
  };
  explicit FileFaultInjector(Plan plan);
  ~FileFaultInjector();
  FileFaultInjector(const FileFaultInjector&) = delete;
  FileFaultInjector& operator=(const FileFaultInjector&) = delete;

  // The active plan for a path, or nullptr.
  static const Plan* active_for(const std::filesystem::path& path);

 private:
  Plan plan_;
};

}  // namespace qiro
