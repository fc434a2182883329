#pragma once
// Encoding of long layers in overlapping windowed chunks, so that a caller
// can take the encoded signal chunk by chunk instead of whole. The process
// shares one streaming encoder (get_streaming_encoder), created on first use.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "core/qiro/codec/parallel_encoder.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

struct StreamingEncoderStats {
  std::int64_t chunks_processed = 0;
  // Every sample of every layer counted once (a 20000-sample layer counts
  // 20000, though its chunks hold 25664 with their overlaps).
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

// Resident memory of this process in MB (from /proc/self/statm), 0 if unknown.
double resident_memory_mb();

// The process-wide streaming encoder (8192 samples per chunk, 25 % overlap,
// on the process-wide parallel encoder), created on first use.
StreamingEncoder& get_streaming_encoder();

}  // namespace qiro::codec
