/*
 * Lends large float buffers out of fixed named pools and falls back to calloc'd arrays when a
 * request cannot be served. The constructor maps one anonymous region per slot; acquire() picks a
 * free slot under the mutex, clears only the part an earlier borrower could have dirtied, and
 * returns a PoolArray whose Lease hands the slot back when the last copy is dropped or release()
 * is called. All mutable bookkeeping sits in State, held by shared_ptr so that outstanding arrays
 * keep the mappings alive and can still return slots after the pool object is gone. A per-slot
 * generation makes a second give-back of the same loan do nothing.
 */
#include "core/qiro/codec/memory_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/base/logging.h"

namespace qiro::codec {
namespace {

// The encoding resources share one logger.
Logger& logger() { return get_logger("core.qiro.codec.resources"); }

// Pool name and slot count; acquire() matches its buffer_type against these names exactly, and an
// unknown name finds no slot and gets a fresh array.
constexpr std::array<std::pair<const char*, int>, 4> kPoolLayout{
    {{"temp_buffers", 8}, {"ambisonic_buffers", 4}, {"reflection_buffers", 4}, {"output_buffers", 2}}};

}  // namespace

// Shared by every copy of one pooled PoolArray, so its destructor runs once, when the last copy
// goes. owner lets release() reject arrays lent by a different pool.
struct PoolArray::Lease {
  const void* owner = nullptr;
  std::size_t pool = 0;
  std::size_t slot = 0;
  // The slot's generation at lending time; give_back compares it so a stale lease cannot free a
  // slot that has since been lent again.
  std::uint64_t generation = 0;
  std::function<void()> on_last_handle;
  ~Lease() {
    if (on_last_handle) on_last_handle();
  }
};

// Lives behind a shared_ptr: each pooled array holds a reference through owned_, so the mappings
// are unmapped only after the pool and every array are gone.
struct AudioMemoryPool::State {
  struct Slot {
    float* memory = nullptr;
    std::size_t bytes = 0;
    bool in_use = false;
    std::uint64_t generation = 0;
    // Bounding box of every region handed out since the memory was mapped:
    // outside it the pages are still the untouched zero pages.
    Eigen::Index dirty_rows = 0;
    Eigen::Index dirty_cols = 0;
  };
  struct Pool {
    std::string name;
    std::vector<Slot> slots;
  };

  std::mutex mutex;
  std::vector<Pool> pools;
  PoolStats stats;
  bool bypass = false;

  ~State() {
    for (auto& pool : pools)
      for (auto& slot : pool.slots)
        if (slot.memory != nullptr) munmap(slot.memory, slot.bytes);
  }

  // Frees the slot if it is still lent under this generation.
  bool give_back(std::size_t pool, std::size_t slot, std::uint64_t generation) {
    Slot& s = pools[pool].slots[slot];
    if (!s.in_use || s.generation != generation) return false;
    s.in_use = false;
    return true;
  }
};

AudioMemoryPool::AudioMemoryPool(Eigen::Index max_channels, Eigen::Index max_samples)
    : max_channels_(max_channels), max_samples_(max_samples), state_(std::make_shared<State>()) {
  // With the default 64 x 480000, each slot reserves 64 * 480000 * 4 = 122,880,000 bytes of
  // address space, for 18 slots in all.
  if (max_channels < 0 || max_samples < 0) throw std::invalid_argument("Pool dimensions must be non-negative");
  const auto bytes = static_cast<std::size_t>(max_channels) * static_cast<std::size_t>(max_samples) * sizeof(float);
  for (const auto& [name, count] : kPoolLayout) {
    State::Pool pool{name, std::vector<State::Slot>(static_cast<std::size_t>(count))};
    for (auto& slot : pool.slots) {
      // A zero-byte slot keeps memory == nullptr, which acquire() skips, so every request on such
      // a pool becomes a fresh array.
      if (bytes == 0) continue;
      // Address space only: pages are zero and cost nothing until written.
      void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (memory == MAP_FAILED) continue;  // this buffer stays unavailable; requests fall back to fresh arrays
      slot.memory = static_cast<float*>(memory);
      slot.bytes = bytes;
    }
    state_->pools.push_back(std::move(pool));
  }
  logger().info("AudioMemoryPool initialized: {} channels, {} samples per buffer", max_channels, max_samples);
}

AudioMemoryPool::~AudioMemoryPool() = default;

// Rows are packed, so stride equals samples; an empty request gets data_ == nullptr with the given
// shape.
PoolArray AudioMemoryPool::fresh_array(Eigen::Index channels, Eigen::Index samples) const {
  PoolArray array;
  const auto count = static_cast<std::size_t>(channels) * static_cast<std::size_t>(samples);
  if (count > 0) {
    // calloc gives large blocks as fresh zero pages, as a zeroed array should.
    auto* memory = static_cast<float*>(std::calloc(count, sizeof(float)));
    if (memory == nullptr) throw std::bad_alloc();
    array.owned_ = std::shared_ptr<float[]>(memory, [](float* p) { std::free(p); });
    array.data_ = memory;
  }
  array.rows_ = channels;
  array.cols_ = samples;
  array.stride_ = samples;
  return array;
}

PoolArray AudioMemoryPool::acquire(const std::string& buffer_type, Eigen::Index channels, Eigen::Index samples) {
  if (channels < 0 || samples < 0) throw std::invalid_argument("Buffer dimensions must be non-negative");
  // Exhausted is the default so that a bypass-free, in-size request that finds no free slot, or
  // names no pool, falls through to a fresh array.
  enum class Outcome { Hit, Oversize, Exhausted, Bypassed } outcome = Outcome::Exhausted;
  std::size_t pool_index = 0;
  std::size_t slot_index = 0;
  State::Slot* slot = nullptr;
  std::uint64_t generation = 0;
  Eigen::Index clear_rows = 0;
  Eigen::Index clear_cols = 0;
  {
    std::lock_guard lock(state_->mutex);
    // Every call counts as an acquisition, and exactly one of hit or miss is counted below,
    // bypassed and oversize requests included.
    ++state_->stats.acquisitions;
    if (state_->bypass) {
      outcome = Outcome::Bypassed;
    } else if (channels > max_channels_ || samples > max_samples_) {
      outcome = Outcome::Oversize;
    } else {
      for (std::size_t p = 0; p < state_->pools.size() && slot == nullptr; ++p) {
        if (state_->pools[p].name != buffer_type) continue;
        auto& slots = state_->pools[p].slots;
        for (std::size_t s = 0; s < slots.size(); ++s) {
          if (slots[s].in_use || slots[s].memory == nullptr) continue;
          slot = &slots[s];
          pool_index = p;
          slot_index = s;
          break;
        }
      }
      if (slot != nullptr) {
        outcome = Outcome::Hit;
        slot->in_use = true;
        generation = ++slot->generation;
        // Clearing is limited to the overlap of the request with the dirty box. Example: an
        // earlier loan of 4 x 1000, then a request for 8 x 500, clears 4 rows of 500 floats; rows
        // 4..7 were never written and are still zero pages. The box then grows to 8 x 1000.
        clear_rows = std::min(channels, slot->dirty_rows);
        clear_cols = std::min(samples, slot->dirty_cols);
        slot->dirty_rows = std::max(slot->dirty_rows, channels);
        slot->dirty_cols = std::max(slot->dirty_cols, samples);
      }
    }
    if (outcome == Outcome::Hit)
      ++state_->stats.cache_hits;
    else
      ++state_->stats.cache_misses;
  }

  // Logging and allocation happen after the lock is released, so other threads are not held up by
  // them.
  switch (outcome) {
    case Outcome::Oversize:
      logger().warning("Buffer request exceeds pool size: {}ch x {}smp, creating new buffer", channels, samples);
      return fresh_array(channels, samples);
    case Outcome::Exhausted:
      logger().debug("Pool {} exhausted, creating new buffer", buffer_type);
      return fresh_array(channels, samples);
    case Outcome::Bypassed:
      return fresh_array(channels, samples);
    case Outcome::Hit:
      break;
  }

  // The slot is ours now: clear what an earlier borrower may have written.
  for (Eigen::Index r = 0; r < clear_rows; ++r)
    std::memset(slot->memory + r * max_samples_, 0, static_cast<std::size_t>(clear_cols) * sizeof(float));

  PoolArray array;
  array.data_ = slot->memory;
  array.rows_ = channels;
  array.cols_ = samples;
  array.stride_ = max_samples_;
  auto lease = std::make_shared<PoolArray::Lease>();
  lease->owner = state_.get();
  lease->pool = pool_index;
  lease->slot = slot_index;
  lease->generation = generation;
  std::weak_ptr<State> weak_state = state_;
  // The lambda holds only a weak_ptr to State; after State is destroyed the callback does nothing.
  lease->on_last_handle = [weak_state, pool_index, slot_index, generation] {
    if (auto state = weak_state.lock()) {
      std::lock_guard lock(state->mutex);
      state->give_back(pool_index, slot_index, generation);
    }
  };
  // The mapping must outlive every view into it, even past the pool object.
  array.owned_ = std::shared_ptr<float[]>(state_, slot->memory);
  array.lease_ = std::move(lease);
  return array;
}

void AudioMemoryPool::release(const PoolArray& buffer) {
  std::lock_guard lock(state_->mutex);
  // Counted before the checks, so releasing a fresh array or releasing twice still raises the
  // count.
  ++state_->stats.releases;
  const auto& lease = buffer.lease_;
  if (lease == nullptr || lease->owner != state_.get()) return;
  state_->give_back(lease->pool, lease->slot, lease->generation);
}

PoolStats AudioMemoryPool::get_stats() const {
  std::lock_guard lock(state_->mutex);
  PoolStats stats = state_->stats;
  // max(1, ...) keeps the rate at 0 before any request; 3 hits and 1 miss give 0.75.
  stats.cache_hit_rate = static_cast<double>(stats.cache_hits) /
                         static_cast<double>(std::max<std::int64_t>(1, stats.cache_hits + stats.cache_misses));
  // Derived on each call from the slots' in_use flags; fresh arrays are not counted.
  stats.active_buffers = 0;
  for (const auto& pool : state_->pools)
    for (const auto& slot : pool.slots) stats.active_buffers += slot.in_use ? 1 : 0;
  return stats;
}

void AudioMemoryPool::reset_stats() {
  std::lock_guard lock(state_->mutex);
  state_->stats = PoolStats{};
}

void AudioMemoryPool::set_bypass(bool bypass) {
  std::lock_guard lock(state_->mutex);
  state_->bypass = bypass;
}

AudioMemoryPool& get_memory_pool() {
  // Function-local static: built once on first call, with 64 channels x 480000 samples.
  static AudioMemoryPool pool;
  return pool;
}

}  // namespace qiro::codec
