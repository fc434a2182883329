#pragma once
// An atomic file (atomic_file.h) written by its own thread, so that the
// caller can fill the next chunk while the previous one goes to disk.
//
// The chunks form a small ring of buffers allocated once: the caller takes
// an empty one (waiting while every buffer is queued), fills it and hands it
// back; the writer thread writes queued chunks in order and returns them
// empty. A failed write stops the thread; the caller receives that same
// exception at its next take_empty(), submit() or commit(). Destroying the
// writer without commit() stops and joins the thread and removes the
// temporary file, so a failure leaves neither a partial file nor a thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/atomic_file.h"

namespace qiro {

class OverlappedFileWriter {
 public:
  using Chunk = std::vector<unsigned char>;

  // Opens the temporary file (throws std::system_error, and then starts no
  // thread) and allocates `chunk_count` buffers of `chunk_bytes` capacity.
  OverlappedFileWriter(std::filesystem::path target, std::size_t chunk_bytes, std::size_t chunk_count = 3);
  ~OverlappedFileWriter();
  OverlappedFileWriter(const OverlappedFileWriter&) = delete;
  OverlappedFileWriter& operator=(const OverlappedFileWriter&) = delete;

  // An empty buffer with at least chunk_bytes capacity.
  Chunk take_empty();
  // Queues a filled buffer taken from take_empty(); an empty one goes
  // straight back to the ring.
  void submit(Chunk chunk);
  // Writes everything queued, stops the thread, then syncs and renames the
  // file over its target (AtomicFileWriter::commit).
  void commit();

  std::size_t chunk_bytes() const { return chunk_bytes_; }

 private:
  void run();
  void stop_thread(bool drain);
  void rethrow_failure_locked() const;

  AtomicFileWriter file_;
  const std::size_t chunk_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Chunk> empty_;   // free buffers
  std::vector<Chunk> queued_;  // filled buffers, oldest first
  bool finishing_ = false;     // write what is queued, then stop
  bool abandoning_ = false;    // stop at once
  std::exception_ptr failure_;
  // Without a hint the kernel keeps a file smaller than its dirty-page limit
  // in memory until commit's sync, so the disk would start only once the
  // caller is done. Every kWritebackBytes the writer thread asks for the
  // written stretch to go to disk, in large requests the disk handles well.
  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{64} << 20;
  std::uint64_t writeback_from_ = 0;  // the writer thread's own
  std::thread thread_;
};

}  // namespace qiro
