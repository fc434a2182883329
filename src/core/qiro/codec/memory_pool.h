#pragma once
// A pool of large single-precision buffers that the mixer and the room
// effects borrow instead of allocating. The process shares one pool
// (get_memory_pool), created on first use.

#include <cstdint>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "core/qiro/codec/utils.h"

namespace qiro::codec {

// A zeroed single-precision array of channels x samples, either a view into
// a pool buffer (rows `stride` floats apart) or a fresh array of its own.
// Copies share the same memory, like views of one array. A pool buffer goes
// back to its pool on release(), or when the last handle to it is dropped.
class PoolArray {
 public:
  using View = Eigen::Map<AmbisonicSignalF, Eigen::Unaligned, Eigen::OuterStride<>>;
  using ConstView = Eigen::Map<const AmbisonicSignalF, Eigen::Unaligned, Eigen::OuterStride<>>;

  PoolArray() = default;

  Eigen::Index rows() const { return rows_; }
  Eigen::Index cols() const { return cols_; }
  Eigen::Index stride() const { return stride_; }
  float* data() { return data_; }
  const float* data() const { return data_; }
  View view() { return View(data_, rows_, cols_, Eigen::OuterStride<>(stride_)); }
  ConstView view() const { return ConstView(data_, rows_, cols_, Eigen::OuterStride<>(stride_)); }
  // Whether the memory belongs to a pool buffer.
  bool pooled() const { return lease_ != nullptr; }

 private:
  friend class AudioMemoryPool;
  struct Lease;

  float* data_ = nullptr;
  Eigen::Index rows_ = 0;
  Eigen::Index cols_ = 0;
  Eigen::Index stride_ = 0;
  std::shared_ptr<float[]> owned_;  // fresh arrays
  std::shared_ptr<Lease> lease_;    // pool buffers
};

struct PoolStats {
  std::int64_t acquisitions = 0;
  std::int64_t releases = 0;
  std::int64_t cache_hits = 0;
  std::int64_t cache_misses = 0;
  double cache_hit_rate = 0.0;  // hits / max(1, hits + misses)
  std::int64_t active_buffers = 0;
};

// Pools "temp_buffers" (8), "ambisonic_buffers" (4), "reflection_buffers" (4)
// and "output_buffers" (2), each buffer max_channels x max_samples floats.
// The buffers are reserved as untouched zero pages, so memory is committed
// only where a borrowed region is written; each acquire clears just the
// region it hands out. Requests the pool cannot serve get fresh arrays.
// Thread-safe.
class AudioMemoryPool {
 public:
  explicit AudioMemoryPool(Eigen::Index max_channels = 64, Eigen::Index max_samples = 480000);
  ~AudioMemoryPool();
  AudioMemoryPool(const AudioMemoryPool&) = delete;
  AudioMemoryPool& operator=(const AudioMemoryPool&) = delete;

  PoolArray acquire(const std::string& buffer_type, Eigen::Index channels, Eigen::Index samples);
  template <class Derived>
  PoolArray acquire_like(const Eigen::EigenBase<Derived>& reference, const std::string& buffer_type = "temp_buffers") {
    return acquire(buffer_type, reference.rows(), reference.cols());
  }
  PoolArray acquire_like(const PoolArray& reference, const std::string& buffer_type = "temp_buffers") {
    return acquire(buffer_type, reference.rows(), reference.cols());
  }
  // Counts a release; a pool buffer still lent through this array becomes
  // available again. Fresh arrays and arrays released before are ignored.
  void release(const PoolArray& buffer);

  PoolStats get_stats() const;
  void reset_stats();

  Eigen::Index max_channels() const { return max_channels_; }
  Eigen::Index max_samples() const { return max_samples_; }

  // Diagnostic switch: while bypassed every request is served by a fresh
  // array (counted as a miss, not logged). Used to measure the pool's effect.
  void set_bypass(bool bypass);

 private:
  struct State;
  PoolArray fresh_array(Eigen::Index channels, Eigen::Index samples) const;

  Eigen::Index max_channels_;
  Eigen::Index max_samples_;
  std::shared_ptr<State> state_;
};

// The process-wide pool, created with default settings on first use.
AudioMemoryPool& get_memory_pool();

}  // namespace qiro::codec
