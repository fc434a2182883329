/*
 * Shares one mutex and one condition variable between the worker threads and the caller. Workers
 * claim the next path index under the lock, decode without it, store the result in ready_, and
 * wait until take has moved past that index. take waits for the requested slot, hands the result
 * out and wakes the workers. The destructor sets stopping_ so that every wait ends and the threads
 * can be joined.
 */
#include "integration/batch_decoder.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace qiro {

BatchDecoder::BatchDecoder(const SampleLoader& loader, std::vector<std::string> paths, std::size_t workers)
    : loader_(loader), paths_(std::move(paths)), ready_(paths_.size()) {
  // hardware_concurrency may report 0, so at least one thread is asked for; with no paths, no
  // thread starts.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count = std::min(workers, paths_.size());
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { run(); });
}

BatchDecoder::~BatchDecoder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void BatchDecoder::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_ && next_to_decode_ < paths_.size()) {
    const std::size_t index = next_to_decode_++;
    lock.unlock();
    Decoded decoded;
    std::error_code ec;
    if (!std::filesystem::exists(paths_[index], ec)) {
      decoded.missing = true;
    } else {
      log::DeferLogging defer(decoded.log);
      decoded.result = loader_.load(paths_[index]);
    }
    lock.lock();
    ready_[index] = std::move(decoded);
    changed_.notify_all();
    // Hold this result until it is taken before decoding another.
    changed_.wait(lock, [&] { return stopping_ || next_to_take_ > index; });
  }
}

BatchDecoder::Decoded BatchDecoder::take(std::size_t index, const std::function<void()>& idle) {
  std::unique_lock lock(mutex_);
  if (index < next_to_take_ || index >= paths_.size()) throw std::logic_error("BatchDecoder: results go in list order");
  while (!ready_[index]) {
    if (idle) {
      // The lock is dropped around idle so that workers can store results while the caller's event
      // loop runs.
      changed_.wait_for(lock, std::chrono::milliseconds(20));
      lock.unlock();
      idle();
      lock.lock();
    } else {
      changed_.wait(lock);
    }
  }
  Decoded decoded = std::move(*ready_[index]);
  ready_[index].reset();
  // Skipped indices (the caller gave up on them) are dropped as well.
  for (std::size_t i = next_to_take_; i < index; ++i) ready_[i].reset();
  next_to_take_ = index + 1;
  changed_.notify_all();
  return decoded;
}

}  // namespace qiro
