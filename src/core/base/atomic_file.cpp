/*
 * Replaces a file's content all at once: an AtomicFileWriter writes a temporary sibling in the
 * target's folder, flushes it to disk, renames it over the target and then syncs the folder. If
 * the writer is dropped before commit, the temporary file is removed and the target keeps its old
 * content. The temporary name carries the writer's process id, so each new writer first sweeps
 * away leftovers from dead writers. A FileFaultInjector installed in a global pointer can make
 * opening, writing, renaming or read_file fail for chosen paths. Writes, reads and start_writeback
 * come before one commit(); after that, or after a failed close, further calls throw
 * std::logic_error.
 */
#include "core/base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

namespace qiro {

namespace {
// Only the newest injector is in force; destroying any injector clears the pointer.
std::atomic<FileFaultInjector*> g_injector{nullptr};

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Makes the rename itself durable; a folder that cannot be synced only
// weakens durability, so failures here are ignored.
void sync_folder_of(const std::filesystem::path& file) {
  // A bare file name has no parent, so the current folder is synced instead.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

mode_t default_file_mode() {
  // umask can only be read by setting it, so the second call puts it back. With umask 022 this
  // gives 0644, the mode an ordinary create would get, instead of mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Temporary files are named ".{target name}.tmp-{writer's process id}-XXXXXX".
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + ".tmp-"; }

// Signal 0 only tests whether the process exists. EPERM (the process exists under another user)
// counts as alive.
bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Earlier writers to this target left temporary files when they were killed
// or the disk filled up; removes those whose process no longer exists.
// Names from before the process id was part of them tell no owner: they are
// removed once they have not been written for a day. Anything else (a live
// writer, a name that does not parse) is left alone; failures are ignored.
void remove_stale_siblings(const std::filesystem::path& folder, const std::filesystem::path& target) {
  constexpr auto kUnownedAge = std::chrono::hours(24);
  const std::string prefix = temporary_prefix(target);
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    // Example: ".a.wav.tmp-4711-Ab3xYz" leaves "4711-Ab3xYz", which parses as pid 4711 followed by
    // '-', so the owner is checked. A rest of exactly six characters is the older name without a
    // pid, and only its age decides.
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    bool stale = false;
    if (parsed == std::errc() && pid > 0 && end != rest.data() + rest.size() && *end == '-') {
      stale = process_is_gone(pid);
    } else if (rest.size() == 6) {
      const auto written = entry.last_write_time(ec);
      stale = !ec && now - written > kUnownedAge;
    }
    // Only regular files are removed, so a folder or other entry with a matching name stays.
    if (stale && entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
  }
}
}  // namespace

FileFaultInjector::FileFaultInjector(Plan plan) : plan_(std::move(plan)) { g_injector.store(this); }
FileFaultInjector::~FileFaultInjector() { g_injector.store(nullptr); }

// An injector whose applies_to is empty matches every path.
const FileFaultInjector::Plan* FileFaultInjector::active_for(const std::filesystem::path& path) {
  FileFaultInjector* injector = g_injector.load();
  if (!injector) return nullptr;
  if (injector->plan_.applies_to && !injector->plan_.applies_to(path)) return nullptr;
  return &injector->plan_;
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target) : target_(std::move(target)) {
  const auto* plan = FileFaultInjector::active_for(target_);
  if (plan && plan->fail_open) throw_errno(EACCES, "Cannot create " + target_.string());

  std::filesystem::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  // The sweep runs before this writer's file exists; live writers' files, including any from this
  // process, are kept.
  remove_stale_siblings(folder, target_);
  // mkstemp rewrites the trailing XXXXXX in place, so the pattern is copied into a writable,
  // NUL-terminated buffer, and the final name is read back from it.
  std::string pattern = (folder / (temporary_prefix(target_) + std::to_string(::getpid()) + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  fd_ = ::mkstemp(buf.data());
  if (fd_ < 0) throw_errno(errno, "Cannot create " + target_.string());
  temp_path_ = buf.data();
  ::fchmod(fd_, default_file_mode());
}

AtomicFileWriter::~AtomicFileWriter() {
  // Also runs when a write or commit threw, so a failed attempt leaves no temporary file behind.
  if (!committed_) discard();
}

void AtomicFileWriter::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(temp_path_, ec);
  }
}

std::size_t AtomicFileWriter::room_before_fault(std::size_t size) const {
  const auto* plan = FileFaultInjector::active_for(target_);
  // Example: fail_after_bytes 100, written_ 90, size 20 gives room 10. The 10 bytes are written,
  // then write_bytes throws ENOSPC.
  if (!plan || written_ + size <= plan->fail_after_bytes) return size;
  return plan->fail_after_bytes > written_ ? plan->fail_after_bytes - written_ : 0;
}

void AtomicFileWriter::write(const void* data, std::size_t size) { write_bytes(std::nullopt, data, size); }

void AtomicFileWriter::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  write_bytes(offset, data, size);
}

// With an offset, pwrite writes at that position and the offset moves forward; without one, write
// appends at the descriptor's position. written_ counts overwritten bytes too.
void AtomicFileWriter::write_bytes(std::optional<std::uint64_t> offset, const void* data, std::size_t size) {
  if (fd_ < 0) throw std::logic_error("AtomicFileWriter: write after commit or failure");
  const std::size_t room = room_before_fault(size);
  const char* p = static_cast<const char*>(data);
  std::size_t left = room;
  while (left > 0) {
    const ssize_t n = offset ? ::pwrite(fd_, p, left, static_cast<off_t>(*offset)) : ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "Cannot write " + target_.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    written_ += static_cast<std::size_t>(n);
    if (offset) *offset += static_cast<std::uint64_t>(n);
  }
  // An injected full disk: what fits is written, then the write fails.
  if (room < size) throw_errno(ENOSPC, "Cannot write " + target_.string());
}

// Returns less than size only when the end of the file is reached.
std::size_t AtomicFileWriter::read_at(std::uint64_t offset, void* out, std::size_t size) {
  if (fd_ < 0) throw std::logic_error("AtomicFileWriter: read after commit or failure");
  char* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "Cannot read back " + target_.string());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Only starts the kernel's flush and does not wait; errors are ignored because commit's fsync is
// what makes the data durable.
void AtomicFileWriter::start_writeback(std::uint64_t offset, std::size_t size) noexcept {
  if (fd_ < 0 || size == 0) return;
  (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
}

void AtomicFileWriter::commit() {
  if (fd_ < 0) throw std::logic_error("AtomicFileWriter: commit twice or after failure");
  // The data is synced before the rename, so the target name never points at content that is not
  // yet on disk.
  if (::fsync(fd_) != 0) throw_errno(errno, "Cannot write " + target_.string());
  if (::close(fd_) != 0) {
    // fd_ is cleared even when close fails, so later calls throw logic_error and the destructor
    // only removes the temporary file.
    fd_ = -1;
    throw_errno(errno, "Cannot write " + target_.string());
  }
  fd_ = -1;
  const auto* plan = FileFaultInjector::active_for(target_);
  if (plan && plan->fail_rename) throw_errno(EACCES, "Cannot replace " + target_.string());
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) throw_errno(errno, "Cannot replace " + target_.string());
  // committed_ is set before the folder sync, so the destructor leaves the renamed file alone.
  committed_ = true;
  sync_folder_of(target_);
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content) {
  AtomicFileWriter writer(target);
  writer.write(content);
  writer.commit();
}

std::string read_file(const std::filesystem::path& path) {
  const auto* plan = FileFaultInjector::active_for(path);
  // An injected read failure reports EACCES before the file is opened.
  if (plan && plan->fail_read) throw_errno(EACCES, path.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path.string());
  std::string out;
  // The whole file is read in 64 KiB chunks; an empty file gives "".
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because close may overwrite it.
      const int err = errno;
      ::close(fd);
      throw_errno(err, path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qiro
