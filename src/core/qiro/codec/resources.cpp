/*
 * Holds three encoding resources that share one logger: a pool of preallocated float buffers, the
 * parallel layer encoder, and a streaming encoder that cuts long layers into overlapping windowed
 * chunks. The pool lends PoolArray views into mapped slots grouped by buffer type and takes a slot
 * back through release or when the last handle's lease is destroyed; a per-slot generation makes
 * any later return harmless. The streaming encoder sends each chunk through the parallel encoder,
 * cross-fades neighbouring chunks by overlap-add, and either hands each hop to a callback or
 * assembles full-length results. A process-wide instance of each is created on first use.
 */
#include "core/qiro/codec/resources.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/qiro/codec/encoders.h"

namespace qiro::codec {
namespace {

Logger& logger() { return get_logger("core.qiro.codec.resources"); }

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string shape_text(const AmbisonicSignal& a) { return fmt::format("({}, {})", a.rows(), a.cols()); }

// acquire compares buffer_type against these names exactly, so any other name always misses and
// gets a fresh array.
constexpr std::array<std::pair<const char*, int>, 4> kPoolLayout{
    {{"temp_buffers", 8}, {"ambisonic_buffers", 4}, {"reflection_buffers", 4}, {"output_buffers", 2}}};

}  // namespace

// ---------------------------------------------------------------------------
// Memory pool

struct PoolArray::Lease {
  // Identifies the issuing pool's state, so release ignores a lease from another pool.
  const void* owner = nullptr;
  std::size_t pool = 0;
  std::size_t slot = 0;
  // The slot's generation at lending time; a return carrying an older value is ignored.
  std::uint64_t generation = 0;
  std::function<void()> on_last_handle;
  // Runs when the last PoolArray sharing this lease goes away, returning the slot without an
  // explicit release.
  ~Lease() {
    if (on_last_handle) on_last_handle();
  }
};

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
  // When set, every acquire gets a fresh array and counts as a miss.
  bool bypass = false;

  ~State() {
    // Handed-out arrays share ownership of State, so this may run after the pool object itself is
    // gone.
    for (auto& pool : pools)
      for (auto& slot : pool.slots)
        if (slot.memory != nullptr) munmap(slot.memory, slot.bytes);
  }

  // Frees the slot if it is still lent under this generation.
  bool give_back(std::size_t pool, std::size_t slot, std::uint64_t generation) {
    Slot& s = pools[pool].slots[slot];
    // A slot already returned, or lent again since, is left alone, so a second release or a
    // release after the lease has returned does nothing.
    if (!s.in_use || s.generation != generation) return false;
    s.in_use = false;
    return true;
  }
};

AudioMemoryPool::AudioMemoryPool(Eigen::Index max_channels, Eigen::Index max_samples)
    : max_channels_(max_channels), max_samples_(max_samples), state_(std::make_shared<State>()) {
  if (max_channels < 0 || max_samples < 0) throw std::invalid_argument("Pool dimensions must be non-negative");
  // Every slot is one max_channels x max_samples block of floats; rows lie max_samples apart
  // whatever width is requested.
  const auto bytes = static_cast<std::size_t>(max_channels) * static_cast<std::size_t>(max_samples) * sizeof(float);
  for (const auto& [name, count] : kPoolLayout) {
    State::Pool pool{name, std::vector<State::Slot>(static_cast<std::size_t>(count))};
    for (auto& slot : pool.slots) {
      // With a zero size nothing is mapped; slots keep null memory and acquire skips them.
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

// A fresh array carries no lease, so release leaves it alone and only owned_ frees it.
PoolArray AudioMemoryPool::fresh_array(Eigen::Index channels, Eigen::Index samples) const {
  PoolArray array;
  const auto count = static_cast<std::size_t>(channels) * static_cast<std::size_t>(samples);
  // A zero count allocates nothing and leaves the data pointer null while keeping the shape, so 0
  // x 5 yields an empty 0 x 5 array.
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
  enum class Outcome { Hit, Oversize, Exhausted, Bypassed } outcome = Outcome::Exhausted;
  std::size_t pool_index = 0;
  std::size_t slot_index = 0;
  State::Slot* slot = nullptr;
  std::uint64_t generation = 0;
  Eigen::Index clear_rows = 0;
  Eigen::Index clear_cols = 0;
  {
    std::lock_guard lock(state_->mutex);
    // Each call counts one acquisition and below exactly one hit or miss, so hits plus misses
    // equals acquisitions; a call rejected for negative dimensions counts nothing.
    ++state_->stats.acquisitions;
    if (state_->bypass) {
      outcome = Outcome::Bypassed;
    } else if (channels > max_channels_ || samples > max_samples_) {
      outcome = Outcome::Oversize;
    } else {
      for (std::size_t p = 0; p < state_->pools.size() && slot == nullptr; ++p) {
        // Only pools named exactly buffer_type are searched, and the first free mapped slot in
        // layout order is taken.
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
        // Bumping the generation invalidates any lease left from an earlier loan of this slot.
        generation = ++slot->generation;
        // The region to clear is the overlap of the request and the dirty box; cells outside the
        // box are still mmap's zeros. Dirty 4 x 100 with a 2 x 200 request clears 2 x 100, and the
        // box grows to 4 x 200.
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

  // Logging and allocation run after the lock is dropped, so other threads are not held up by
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
  // The stride is the pool width, not samples, so row r of the view starts r * max_samples_ floats
  // into the slot.
  array.stride_ = max_samples_;
  auto lease = std::make_shared<PoolArray::Lease>();
  lease->owner = state_.get();
  lease->pool = pool_index;
  lease->slot = slot_index;
  lease->generation = generation;
  std::weak_ptr<State> weak_state = state_;
  // Holding State only weakly keeps the lease from extending State's life itself; once State is
  // gone the return is skipped.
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
  // A release counts even when it returns nothing; a fresh or default PoolArray has no lease and
  // stops here.
  ++state_->stats.releases;
  const auto& lease = buffer.lease_;
  if (lease == nullptr || lease->owner != state_.get()) return;
  state_->give_back(lease->pool, lease->slot, lease->generation);
}

PoolStats AudioMemoryPool::get_stats() const {
  std::lock_guard lock(state_->mutex);
  PoolStats stats = state_->stats;
  // With no requests the denominator is 1 and the rate 0; 3 hits and 1 miss give 0.75.
  stats.cache_hit_rate = static_cast<double>(stats.cache_hits) /
                         static_cast<double>(std::max<std::int64_t>(1, stats.cache_hits + stats.cache_misses));
  // Worked out from the in_use flags at call time rather than kept in the stored statistics.
  stats.active_buffers = 0;
  for (const auto& pool : state_->pools)
    for (const auto& slot : pool.slots) stats.active_buffers += slot.in_use ? 1 : 0;
  return stats;
}

void AudioMemoryPool::reset_stats() {
  std::lock_guard lock(state_->mutex);
  // Only the counters reset; slots on loan stay on loan.
  state_->stats = PoolStats{};
}

void AudioMemoryPool::set_bypass(bool bypass) {
  std::lock_guard lock(state_->mutex);
  // Slots already on loan are unaffected and come back as usual.
  state_->bypass = bypass;
}

// ---------------------------------------------------------------------------
// Layer encoding

Eigen::Index layer_length(const EncoderLayer& layer) {
  return std::visit(
      [](const auto& audio) -> Eigen::Index {
        using T = std::decay_t<decltype(audio)>;
        if constexpr (std::is_same_v<T, MonoSignal>)
          return audio.size();
        else
          return audio.cols();
      },
      layer.audio_data);
}

AmbisonicSignal encode_layer(const std::string& layer_name, const EncoderLayer& layer, const CodecSettings& settings) {
  // Only the presence of a sample rate is required; its value plays no part below.
  if (!settings.sample_rate) throw std::invalid_argument("Codec settings have no sample_rate");
  const SphericalCoord position = convert_to_spherical(layer.position);
  const int order = settings.order;
  AmbisonicSignal encoded;
  if (const auto* mono = std::get_if<MonoSignal>(&layer.audio_data)) {
    encoded = encode_mono_source(*mono, position, order) * layer.gain;
  } else {
    const auto& array = std::get<AmbisonicSignal>(layer.audio_data);
    if (array.rows() == 2) {
      // A stereo pair: the right channel just beside the left.
      const SphericalCoord right_position{position[0] + 0.1, position[1], position[2]};
      const auto row_span = [&](Eigen::Index r) {
        return std::span<const double>(array.row(r).data(), static_cast<std::size_t>(array.cols()));
      };
      // Each row gets 0.7 of the layer gain, so a gain of 2.0 gives 1.4 per row.
      const double pair_gain = layer.gain * 0.7;
      encoded = encode_mono_source(row_span(0), position, order) * pair_gain +
                encode_mono_source(row_span(1), right_position, order) * pair_gain;
    } else {
      // Any row count but 2 counts as already encoded and is just scaled.
      encoded = array * layer.gain;
    }
  }
  logger().debug("Encoded layer {}: {}", layer_name, shape_text(encoded));
  return encoded;
}

class ParallelEncoder::WorkerPool {
 public:
  explicit WorkerPool(int count) {
    // Threads capture this, so the pool stays put behind the encoder's unique_ptr.
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  // Raising the flag under the lock and then waking every thread lets each one drain the queue and
  // exit, after which join returns.
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // An empty queue after waking can only mean stopping; tasks still queued are run first.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The task runs without the lock so other workers keep taking work.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A zero from hardware_concurrency still gives one worker; 12 processors give 8.
ParallelEncoder::ParallelEncoder(std::optional<int> max_workers)
    : max_workers_(
          max_workers.value_or(std::min(8, std::max(1, static_cast<int>(std::thread::hardware_concurrency()))))),
      worker_encode_(encode_layer) {
  if (max_workers_ < 1) throw std::invalid_argument("ParallelEncoder needs at least one worker");
  workers_ = std::make_unique<WorkerPool>(max_workers_);
  logger().info("ParallelEncoder initialized with {} workers", max_workers_);
}

ParallelEncoder::~ParallelEncoder() = default;

void ParallelEncoder::set_worker_encode_function(LayerEncodeFunction function) {
  // Passing an empty function puts encode_layer back.
  worker_encode_ = function ? std::move(function) : LayerEncodeFunction(encode_layer);
}

EncodedLayerMap ParallelEncoder::encode_sequentially(const EncoderLayerMap& source_dict,
                                                     const CodecSettings& settings) const {
  EncodedLayerMap results;
  // Always encode_layer, never the replaceable worker function; any throw reaches the caller.
  for (const auto& [name, layer] : source_dict) results.set(name, encode_layer(name, layer, settings));
  return results;
}

EncodedLayerMap ParallelEncoder::encode_on_workers(const EncoderLayerMap& source_dict, const CodecSettings& settings) {
  const auto start = Clock::now();
  const std::size_t count = source_dict.size();
  // Slot i belongs to task i alone, so only completion_order needs done_mutex.
  std::vector<std::optional<AmbisonicSignal>> encoded(count);
  std::vector<std::exception_ptr> errors(count);
  std::mutex done_mutex;
  std::condition_variable done_signal;
  std::vector<std::size_t> completion_order;

  std::size_t index = 0;
  for (const auto& entry : source_dict) {
    const std::size_t i = index++;
    // Pointers into source_dict and references to these locals stay valid because the wait below
    // lasts until every task has reported.
    workers_->submit([&, i, name = &entry.first, layer = &entry.second] {
      try {
        encoded[i] = worker_encode_(*name, *layer, settings);
      } catch (...) {
        errors[i] = std::current_exception();
      }
      std::lock_guard lock(done_mutex);
      completion_order.push_back(i);
      done_signal.notify_one();
    });
  }
  // Every task finishes before anything here can fail, so none outlives the call.
  {
    std::unique_lock lock(done_mutex);
    done_signal.wait(lock, [&] { return completion_order.size() == count; });
  }

  EncodedLayerMap results;
  std::int64_t retried = 0;
  // Building in completion order makes the map's order depend on thread timing.
  for (const std::size_t i : completion_order) {
    // i counts entries in submission order, so begin plus i is that task's layer.
    const auto& [name, layer] = *(source_dict.begin() + static_cast<std::ptrdiff_t>(i));
    if (errors[i]) {
      try {
        // Rethrowing recovers the message of a std::exception; other types leave this method here.
        std::rethrow_exception(errors[i]);
      } catch (const std::exception& e) {
        logger().error("Failed to encode layer {}: {}", name, e.what());
      }
      // The calling thread encodes the layer again with encode_layer; a further std::exception
      // makes encode_layers_parallel redo the whole map sequentially.
      results.set(name, encode_layer(name, layer, settings));
      ++retried;
    } else {
      results.set(name, std::move(*encoded[i]));
    }
  }

  const double elapsed = seconds_since(start);
  // The sequential estimate is count * (elapsed / count): the speedup is 1.0.
  const double speedup = 1.0;
  {
    std::lock_guard lock(stats_mutex_);
    // Retries add to the fallback count alongside the one job recorded per call.
    stats_.sequential_fallbacks += retried;
    ++stats_.parallel_jobs;
    stats_.total_layers_processed += static_cast<std::int64_t>(count);
    stats_.total_speedup += speedup;
  }
  logger().info("Parallel encoding completed: {} layers, {:.1f}x speedup, {:.2f}s total", count, speedup, elapsed);
  return results;
}

EncodedLayerMap ParallelEncoder::encode_layers_parallel(const EncoderLayerMap& source_dict,
                                                        const CodecSettings& codec_settings) {
  // An empty or single-layer map never touches the pool or the statistics.
  if (source_dict.size() <= 1) return encode_sequentially(source_dict, codec_settings);
  try {
    return encode_on_workers(source_dict, codec_settings);
  } catch (const std::exception& e) {
    logger().warning("Parallel encoding failed, falling back to sequential: {}", e.what());
    {
      std::lock_guard lock(stats_mutex_);
      // The throw came before encode_on_workers updated its statistics, so this one fallback is
      // all the call records.
      ++stats_.sequential_fallbacks;
    }
    return encode_sequentially(source_dict, codec_settings);
  }
}

ParallelEncoderStats ParallelEncoder::get_stats() const {
  std::lock_guard lock(stats_mutex_);
  ParallelEncoderStats stats = stats_;
  // Dividing by at least 1 gives zeros before the first job; 4 jobs with 4 fallbacks give an
  // efficiency of 0.5.
  stats.average_speedup = stats.total_speedup / static_cast<double>(std::max<std::int64_t>(1, stats.parallel_jobs));
  stats.parallel_efficiency =
      static_cast<double>(stats.parallel_jobs) /
      static_cast<double>(std::max<std::int64_t>(1, stats.parallel_jobs + stats.sequential_fallbacks));
  return stats;
}

// ---------------------------------------------------------------------------
// Streaming encoder

namespace {

// Gain one with Hann halves at both ends: the first overlap samples rise along a 2 * overlap point
// Hann curve and the last fall along its second half; overlap 2 gives a head of 0, 0.75 and a tail
// of 0.75, 0.
Eigen::VectorXd streaming_window(Eigen::Index chunk_size, Eigen::Index overlap) {
  Eigen::VectorXd window = Eigen::VectorXd::Ones(chunk_size);
  // Without overlap every sample keeps weight one and chunks simply abut.
  if (overlap == 0) return window;
  const Eigen::Index length = 2 * overlap;
  const double denominator = static_cast<double>(length - 1);
  const auto hann = [&](Eigen::Index k) {
    return denominator > 0 ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / denominator) : 1.0;
  };
  for (Eigen::Index k = 0; k < overlap; ++k) window[k] = hann(k);
  for (Eigen::Index k = 0; k < overlap; ++k) window[chunk_size - overlap + k] = hann(overlap + k);
  return window;
}

// Samples [start, start + chunk_size) of the layer's signal, zero-padded at the end.
EncoderLayer chunk_of(const EncoderLayer& layer, Eigen::Index start, Eigen::Index chunk_size) {
  // Position and gain are copied, so each chunk encodes the way the whole layer would.
  EncoderLayer chunk{{}, layer.position, layer.gain};
  // Real samples left from start, clamped to [0, chunk_size]: length 1000, start 900, chunk 256
  // gives 100; a start past the end gives 0 and an all-zero chunk.
  const Eigen::Index available = std::clamp<Eigen::Index>(layer_length(layer) - start, 0, chunk_size);
  if (const auto* mono = std::get_if<MonoSignal>(&layer.audio_data)) {
    MonoSignal slice = MonoSignal::Zero(chunk_size);
    slice.head(available) = mono->segment(start, available);
    chunk.audio_data = std::move(slice);
  } else {
    const auto& array = std::get<AmbisonicSignal>(layer.audio_data);
    // The row count is kept, so a stereo pair is still encoded as a pair in every chunk.
    AmbisonicSignal slice = AmbisonicSignal::Zero(array.rows(), chunk_size);
    slice.leftCols(available) = array.middleCols(start, available);
    chunk.audio_data = std::move(slice);
  }
  return chunk;
}

}  // namespace

StreamingEncoder::StreamingEncoder(Eigen::Index chunk_size, double overlap_ratio, ParallelEncoder* parallel_encoder)
    : chunk_size_(chunk_size), parallel_encoder_(parallel_encoder) {
  if (chunk_size < 1) throw std::invalid_argument("Chunk size must be positive");
  // The negated range test also rejects a NaN ratio.
  if (!(overlap_ratio >= 0.0 && overlap_ratio < 1.0)) throw std::invalid_argument("Overlap ratio must be in [0, 1)");
  // 8192 at 0.25 gives 2048 overlap samples and a hop of 6144; a ratio below 1 keeps the overlap
  // under chunk_size, so the hop is at least 1.
  overlap_samples_ = static_cast<Eigen::Index>(std::floor(static_cast<double>(chunk_size) * overlap_ratio));
  hop_size_ = chunk_size - overlap_samples_;
  window_ = streaming_window(chunk_size_, overlap_samples_);
  logger().info("StreamingEncoder initialized: {} samples/chunk, {:.0f}% overlap", chunk_size, overlap_ratio * 100);
}

std::optional<EncodedLayerMap> StreamingEncoder::encode_streaming(const EncoderLayerMap& source_dict,
                                                                  const CodecSettings& codec_settings,
                                                                  const ChunkCallback& output_callback) {
  // A null pointer means the process-wide parallel encoder.
  ParallelEncoder& parallel = parallel_encoder_ != nullptr ? *parallel_encoder_ : get_parallel_encoder();
  Eigen::Index total = 0;
  for (const auto& [name, layer] : source_dict) total = std::max(total, layer_length(layer));
  // Layers up to twice the chunk size are encoded whole and returned as a map even when a callback
  // was given; the streaming statistics stay unchanged.
  if (total <= 2 * chunk_size_) {
    logger().info("Composition is short, using regular encoding");
    return parallel.encode_layers_parallel(source_dict, codec_settings);
  }
  const auto start = Clock::now();
  EncodedLayerMap results;
  // With a callback every piece goes to it and no map is filled; without one, results is filled.
  stream_chunks(source_dict, codec_settings, total, output_callback, output_callback ? nullptr : &results);
  StreamingEncoderStats stats;
  {
    std::lock_guard lock(stats_mutex_);
    stats_.processing_time += seconds_since(start);
    stats = stats_;
  }
  logger().info("Streaming encoding completed: {} chunks, {} samples, {:.1f}MB peak memory, {:.2f}s total",
                stats.chunks_processed, stats.total_samples_processed, stats.memory_peak_mb, seconds_since(start));
  // With a callback the data has already gone out piece by piece, so nothing is returned.
  if (output_callback) return std::nullopt;
  return results;
}

void StreamingEncoder::stream_chunks(const EncoderLayerMap& source_dict, const CodecSettings& settings,
                                     Eigen::Index total, const ChunkCallback& output_callback,
                                     EncodedLayerMap* results) {
  ParallelEncoder& parallel = parallel_encoder_ != nullptr ? *parallel_encoder_ : get_parallel_encoder();
  // Each layer's windowed tail from the previous chunk, waiting to be added onto the next chunk's
  // head.
  OrderedMap<std::string, AmbisonicSignal> saved_overlaps;
  // Total 20000 with chunk 8192 and hop 6144 gives chunks starting at 0, 6144, 12288 and 18432.
  for (Eigen::Index chunk_start = 0; chunk_start < total; chunk_start += hop_size_) {
    const Eigen::Index chunk_end = std::min(chunk_start + chunk_size_, total);
    const Eigen::Index unpadded = chunk_end - chunk_start;
    EncoderLayerMap chunk_layers;
    for (const auto& [name, layer] : source_dict) chunk_layers.set(name, chunk_of(layer, chunk_start, chunk_size_));
    // Each chunk is an ordinary encode_layers_parallel call, so its retries, fallbacks and
    // statistics apply per chunk.
    EncodedLayerMap encoded = parallel.encode_layers_parallel(chunk_layers, settings);

    // Visit layers in the caller's order so callbacks see a stable sequence.
    for (const auto& [name, unused] : source_dict) {
      AmbisonicSignal& chunk = encoded.at(name);
      // Every channel row is multiplied by the window, fading the chunk in and out.
      chunk.array().rowwise() *= window_.transpose().array();
      if (const AmbisonicSignal* overlap = saved_overlaps.get(name)) {
        const Eigen::Index n = std::min(overlap_samples_, chunk.cols());
        // The saved tail covers the same samples as this head, because the hop is chunk_size_
        // minus overlap_samples_.
        chunk.leftCols(n) += overlap->leftCols(n);
      }
      // Keep the faded tail whenever another chunk follows, including when
      // this chunk already reaches the end: the next one fades in over it.
      if (chunk_start + hop_size_ < total && overlap_samples_ > 0)
        saved_overlaps.set(name, chunk.rightCols(overlap_samples_));
      // Only one hop leaves per chunk, since the rest waits to be summed with the next chunk; the
      // last chunk is cut to its real length, so a start of 18432 with total 20000 emits 1568
      // samples.
      const Eigen::Index out_len = std::min(hop_size_, unpadded);
      if (output_callback) {
        output_callback(name, chunk_start, chunk.leftCols(out_len));
      } else {
        AmbisonicSignal* result = results->get(name);
        // The full-length result starts zeroed at the first chunk and is filled hop by hop.
        if (result == nullptr) result = &results->set(name, AmbisonicSignal::Zero(chunk.rows(), total));
        result->middleCols(chunk_start, out_len) = chunk.leftCols(out_len);
      }
    }
    // Memory is sampled once per chunk after all its layers, so the peak is the largest of these
    // samples.
    const double resident = resident_memory_mb();
    std::lock_guard lock(stats_mutex_);
    ++stats_.chunks_processed;
    // Only real samples count, not the zero padding.
    stats_.total_samples_processed += unpadded;
    stats_.memory_peak_mb = std::max(stats_.memory_peak_mb, resident);
  }
}

MemoryEstimate StreamingEncoder::estimate_memory_usage(const EncoderLayerMap& source_dict,
                                                       const CodecSettings& codec_settings) const {
  Eigen::Index longest = 0;
  for (const auto& [name, layer] : source_dict) longest = std::max(longest, layer_length(layer));
  const double layers = static_cast<double>(source_dict.size());
  // Order 3 gives 16 channels.
  const double channels = static_cast<double>((codec_settings.order + 1) * (codec_settings.order + 1));
  constexpr double kMegabyte = 1048576.0;
  MemoryEstimate estimate;
  // Four bytes per sample, channel and layer: 480000 samples, 2 layers and 4 channels come to
  // about 14.6 MB.
  estimate.regular_encoding_mb = static_cast<double>(longest) * layers * channels * 4 / kMegabyte;
  estimate.streaming_encoding_mb = static_cast<double>(chunk_size_) * layers * channels * 4 / kMegabyte;
  // For that example with 8192-sample chunks the saving is 1 - 8192/480000, about 0.98.
  estimate.memory_reduction =
      estimate.regular_encoding_mb > 0
          ? (estimate.regular_encoding_mb - estimate.streaming_encoding_mb) / estimate.regular_encoding_mb
          : 0.0;
  // Without a sample rate, 48000 is assumed.
  estimate.total_duration_seconds = static_cast<double>(longest) / codec_settings.sample_rate.value_or(48000);
  return estimate;
}

StreamingEncoderStats StreamingEncoder::get_stats() const {
  std::lock_guard lock(stats_mutex_);
  StreamingEncoderStats stats = stats_;
  stats.average_chunk_time_ms =
      stats.processing_time / static_cast<double>(std::max<std::int64_t>(1, stats.chunks_processed)) * 1000.0;
  stats.samples_per_second =
      static_cast<double>(stats.total_samples_processed) / std::max(0.001, stats.processing_time);
  return stats;
}

// ---------------------------------------------------------------------------

double resident_memory_mb() {
  // The first two fields of Linux's /proc/self/statm are total and resident pages; a missing file
  // or a failed read gives 0.
  std::ifstream statm("/proc/self/statm");
  long long size_pages = 0;
  long long resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0.0;
  // 2560 resident pages of 4096 bytes give 10 MB.
  return static_cast<double>(resident_pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

AudioMemoryPool& get_memory_pool() {
  // Created on the first call and shared by every later caller.
  static AudioMemoryPool pool;
  return pool;
}

ParallelEncoder& get_parallel_encoder() {
  static ParallelEncoder encoder;
  return encoder;
}

StreamingEncoder& get_streaming_encoder() {
  // The parallel encoder finishes construction first, so static destruction runs it last and the
  // stored pointer stays valid for this encoder's whole life; 8192 at 0.25 means 2048-sample
  // cross-fades and 6144-sample hops.
  static StreamingEncoder encoder(8192, 0.25, &get_parallel_encoder());
  return encoder;
}

}  // namespace qiro::codec
