#pragma once
// Encoding of layers into ambisonic signals: one layer at a time
// (encode_layer) or several at once on a fixed pool of worker threads
// (ParallelEncoder). The process shares one parallel encoder
// (get_parallel_encoder), created on first use.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <Eigen/Core>

#include "core/base/ordered_map.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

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

// Samples of a layer's signal (a mono signal's length, an array's columns).
Eigen::Index layer_length(const EncoderLayer& layer);

// The process-wide parallel encoder, created with default settings on first use.
ParallelEncoder& get_parallel_encoder();

}  // namespace qiro::codec
