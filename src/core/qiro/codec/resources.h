#pragma once
// Process-wide encoding resources: a pool of large single-precision buffers
// that the mixer and the room effects borrow instead of allocating, an
// encoder that encodes several layers at once on worker threads, and a
// streaming encoder that encodes long layers in overlapping windowed chunks.
// Each is created on first use of its accessor and shared afterwards.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/base/ordered_map.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

// ---------------------------------------------------------------------------
// Memory pool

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

// ---------------------------------------------------------------------------
// Layer encoding

// One layer to encode: a mono signal, a stereo pair (2 x samples), or an
// already encoded array (any other channel count), placed at a Cartesian
// position and scaled by a gain.
struct EncoderLayer {
  std::variant<MonoSignal, AmbisonicSignal> audio_data;
  CartesianCoord position{0.0, 0.0, 0.0};
  double gain = 1.0;
};
using EncoderLayerMap = OrderedMap<std::string, EncoderLayer>;
using EncodedLayerMap = OrderedMap<std::string, AmbisonicSignal>;

struct CodecSettings {
  // Required: encoding fails (std::invalid_argument) without it.
  std::optional<int> sample_rate;
  int order = 1;
};

// Encodes one layer (SN3D, no distance gain). Stereo pairs put row 1 at the
// azimuth plus 0.1 rad, each row at 0.7 times the gain.
AmbisonicSignal encode_layer(const std::string& layer_name, const EncoderLayer& layer, const CodecSettings& settings);

struct ParallelEncoderStats {
  std::int64_t parallel_jobs = 0;
  std::int64_t sequential_fallbacks = 0;
  std::int64_t total_layers_processed = 0;
  double total_speedup = 0.0;
  double average_speedup = 0.0;      // total_speedup / max(1, parallel_jobs)
  double parallel_efficiency = 0.0;  // parallel_jobs / max(1, parallel_jobs + sequential_fallbacks)
};

// Encodes the layers of a map on a fixed pool of worker threads. The result
// map is filled in order of completion. A layer that fails on a worker is
// encoded again on the calling thread.
class ParallelEncoder {
 public:
  // Without a count: min(8, number of processors).
  explicit ParallelEncoder(std::optional<int> max_workers = std::nullopt);
  ~ParallelEncoder();
  ParallelEncoder(const ParallelEncoder&) = delete;
  ParallelEncoder& operator=(const ParallelEncoder&) = delete;

  EncodedLayerMap encode_layers_parallel(const EncoderLayerMap& source_dict, const CodecSettings& codec_settings);
  ParallelEncoderStats get_stats() const;
  int max_workers() const { return max_workers_; }

  // Test seam: replaces the per-layer encoding run on the workers.
  using LayerEncodeFunction =
      std::function<AmbisonicSignal(const std::string&, const EncoderLayer&, const CodecSettings&)>;
  void set_worker_encode_function(LayerEncodeFunction function);

 private:
  class WorkerPool;
  EncodedLayerMap encode_sequentially(const EncoderLayerMap& source_dict, const CodecSettings& settings) const;
  EncodedLayerMap encode_on_workers(const EncoderLayerMap& source_dict, const CodecSettings& settings);

  int max_workers_;
  std::unique_ptr<WorkerPool> workers_;
  LayerEncodeFunction worker_encode_;
  mutable std::mutex stats_mutex_;
  ParallelEncoderStats stats_;
};

struct StreamingEncoderStats {
  std::int64_t chunks_processed = 0;
  std::int64_t total_samples_processed = 0;
  double memory_peak_mb = 0.0;
  double processing_time = 0.0;  // seconds, summed over calls
  double average_chunk_time_ms = 0.0;
  double samples_per_second = 0.0;
};

struct MemoryEstimate {
  double regular_encoding_mb = 0.0;
  double streaming_encoding_mb = 0.0;
  double memory_reduction = 0.0;
  double total_duration_seconds = 0.0;
};

// Encodes long layers chunk by chunk (chunk_size samples, overlapping by
// overlap_samples, advancing by hop_size) and joins the chunks by
// overlap-add with a window that is flat in the middle and Hann-shaped over
// the overlaps. The output rises from silence over the first overlap.
class StreamingEncoder {
 public:
  // Receives (layer name, first sample index, chunk of channels x samples).
  using ChunkCallback = std::function<void(const std::string&, std::int64_t, const AmbisonicSignal&)>;

  // Throws std::invalid_argument for a chunk size below 1 or an overlap
  // ratio outside [0, 1).
  explicit StreamingEncoder(Eigen::Index chunk_size = 8192, double overlap_ratio = 0.25,
                            ParallelEncoder* parallel_encoder = nullptr);

  // The complete layers, or nothing when `output_callback` receives the chunks.
  std::optional<EncodedLayerMap> encode_streaming(const EncoderLayerMap& source_dict,
                                                  const CodecSettings& codec_settings,
                                                  const ChunkCallback& output_callback = {});
  MemoryEstimate estimate_memory_usage(const EncoderLayerMap& source_dict, const CodecSettings& codec_settings) const;
  StreamingEncoderStats get_stats() const;

  Eigen::Index chunk_size() const { return chunk_size_; }
  Eigen::Index overlap_samples() const { return overlap_samples_; }
  Eigen::Index hop_size() const { return hop_size_; }
  const Eigen::VectorXd& window() const { return window_; }

 private:
  void stream_chunks(const EncoderLayerMap& source_dict, const CodecSettings& settings, Eigen::Index total,
                     const ChunkCallback& output_callback, EncodedLayerMap* results);

  Eigen::Index chunk_size_;
  Eigen::Index overlap_samples_;
  Eigen::Index hop_size_;
  Eigen::VectorXd window_;
  ParallelEncoder* parallel_encoder_;
  mutable std::mutex stats_mutex_;
  StreamingEncoderStats stats_;
};

// Samples of a layer's signal (a mono signal's length, an array's columns).
Eigen::Index layer_length(const EncoderLayer& layer);

// Resident memory of this process in MB (from /proc/self/statm), 0 if unknown.
double resident_memory_mb();

// The process-wide instances, created with default settings on first use.
AudioMemoryPool& get_memory_pool();
ParallelEncoder& get_parallel_encoder();
StreamingEncoder& get_streaming_encoder();

}  // namespace qiro::codec
