#pragma once
// Decodes a list of audio files on several threads while the caller takes
// the results one by one in list order (the store registers them).
//
// Each worker decodes one file at a time and keeps its result until the
// caller has taken it, so at most one decoded but untaken file per worker
// is held. A failed decode is an ordinary result and does not stop the
// others. Whatever a decode logs is held back (logging.h, DeferredRecords)
// and handed over with its result, so the caller can write the log in list
// order. A file that does not exist is not decoded: its result says so,
// and the caller decides what to do about it before anything is decoded.
// Destroying the decoder before every result was taken (a cancelled or
// failed load) lets running decodes finish, drops their results and joins
// every worker.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/logging.h"
#include "integration/sample_loader.h"

namespace qiro {

class BatchDecoder {
 public:
  struct Decoded {
    bool missing = false;  // no file at the path; nothing was decoded
    LoadResult result;
    log::DeferredRecords log;
  };

  // Starts min(workers, paths.size()) threads; 0 workers means one per core.
  BatchDecoder(const SampleLoader& loader, std::vector<std::string> paths, std::size_t workers = 0);
  ~BatchDecoder();
  BatchDecoder(const BatchDecoder&) = delete;
  BatchDecoder& operator=(const BatchDecoder&) = delete;

  // The result of path `index`; indices must be taken in increasing order.
  // Waits for it, calling `idle` (when given) about every 20 ms meanwhile
  // (the GUI keeps its event loop running there).
  Decoded take(std::size_t index, const std::function<void()>& idle = {});

  std::size_t worker_count() const { return workers_.size(); }

 private:
  void run();

  const SampleLoader& loader_;
  const std::vector<std::string> paths_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Decoded>> ready_;
  std::size_t next_to_decode_ = 0;
  std::size_t next_to_take_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace qiro
