/*
 * Runs the writer's ring of buffers: take_empty and submit on the caller's side and run on the
 * writer thread pass chunks between empty_ and queued_ under one mutex, and each side wakes the
 * other through changed_. commit lets the thread drain the queue before the file is committed,
 * while the destructor makes it stop at once. A write failure is stored in failure_, which also
 * wakes a caller waiting in take_empty, and is rethrown at that caller's next call.
 */
#include "core/base/overlapped_file_writer.h"

#include <stdexcept>
#include <utility>

namespace qiro {

OverlappedFileWriter::OverlappedFileWriter(std::filesystem::path target, std::size_t chunk_bytes,
                                           std::size_t chunk_count)
    : file_(std::move(target)), chunk_bytes_(chunk_bytes) {
  if (chunk_count == 0) throw std::invalid_argument("OverlappedFileWriter needs at least one chunk");
  empty_.reserve(chunk_count);
  queued_.reserve(chunk_count);
  for (std::size_t i = 0; i < chunk_count; ++i) {
    empty_.emplace_back();
    empty_.back().reserve(chunk_bytes);
  }
  // The thread starts last, so that the file and every buffer exist before run reads them.
  thread_ = std::thread([this] { run(); });
}

OverlappedFileWriter::~OverlappedFileWriter() { stop_thread(/*drain=*/false); }

void OverlappedFileWriter::rethrow_failure_locked() const {
  if (failure_) std::rethrow_exception(failure_);
}

OverlappedFileWriter::Chunk OverlappedFileWriter::take_empty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return failure_ || !empty_.empty(); });
  rethrow_failure_locked();
  Chunk chunk = std::move(empty_.back());
  empty_.pop_back();
  return chunk;
}

void OverlappedFileWriter::submit(Chunk chunk) {
  std::lock_guard lock(mutex_);
  rethrow_failure_locked();
  // Once commit has joined the thread it is no longer joinable, so a later submit is refused here.
  if (!thread_.joinable()) throw std::logic_error("OverlappedFileWriter: submit after commit");
  if (chunk.empty()) {
    empty_.push_back(std::move(chunk));
  } else {
    queued_.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

void OverlappedFileWriter::commit() {
  stop_thread(/*drain=*/true);
  {
    std::lock_guard lock(mutex_);
    rethrow_failure_locked();
  }
  file_.commit();
}

void OverlappedFileWriter::stop_thread(bool drain) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    (drain ? finishing_ : abandoning_) = true;
  }
  changed_.notify_all();
  thread_.join();
}

void OverlappedFileWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return abandoning_ || finishing_ || !queued_.empty(); });
    // When finishing, the loop keeps taking chunks until the queue is empty; when abandoning,
    // queued chunks are dropped unwritten.
    if (abandoning_ || queued_.empty()) return;  // queued_ is empty here only when finishing
    Chunk chunk = std::move(queued_.front());
    queued_.erase(queued_.begin());
    // The write happens without the lock, so the caller can take and fill another chunk meanwhile.
    lock.unlock();
    try {
      file_.write(chunk.data(), chunk.size());
      const std::uint64_t written = file_.bytes_written();
      // With 64 MiB per hint, once 70 MiB have been written since offset 0, writeback is asked for
      // bytes 0 to 70 MiB and the next stretch starts at 70 MiB.
      if (written - writeback_from_ >= kWritebackBytes) {
        file_.start_writeback(writeback_from_, written - writeback_from_);
        writeback_from_ = written;
      }
    } catch (...) {
      lock.lock();
      failure_ = std::current_exception();
      changed_.notify_all();
      return;
    }
    chunk.clear();  // keeps its capacity
    lock.lock();
    empty_.push_back(std::move(chunk));
    changed_.notify_all();
  }
}

}  // namespace qiro
