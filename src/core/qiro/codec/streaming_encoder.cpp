/*
 * Cuts every layer into chunk_size-sample pieces starting hop_size apart, encodes each piece's
 * layers together through a ParallelEncoder, and multiplies each encoded piece by the window. The
 * previous piece's saved tail is then added over the first overlap columns, and the first hop_size
 * columns go to the callback or into full-length result matrices. Inputs of at most two chunks
 * skip all of this and are encoded whole. Counters are kept in stats_ under stats_mutex_, and the
 * constructor fixes the chunk, overlap, hop and window that every call reuses.
 */
#include "core/qiro/codec/streaming_encoder.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "core/base/logging.h"

namespace qiro::codec {
namespace {

// The encoding resources share one logger.
Logger& logger() { return get_logger("core.qiro.codec.resources"); }

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The window is ones, except for the first overlap samples, which take the rising half of a
// 2*overlap-point Hann curve, and the last overlap samples, which take its falling half. For chunk
// 8192 and overlap 2048 the curve has 4096 points, window[0] is 0 and the middle 4096 samples are
// 1.
Eigen::VectorXd streaming_window(Eigen::Index chunk_size, Eigen::Index overlap) {
  Eigen::VectorXd window = Eigen::VectorXd::Ones(chunk_size);
  // With no overlap the chunks simply butt together, so the window changes nothing.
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

// Samples [start, start + chunk_size) of the layer's signal, zero-padded at
// the end; all zeros once a shorter layer has ended.
EncoderLayer chunk_of(const EncoderLayer& layer, Eigen::Index start, Eigen::Index chunk_size) {
  EncoderLayer chunk{{}, layer.position, layer.gain};
  // How many real samples fall in this chunk: a 20000-sample layer at start 18432 with chunk 8192
  // gives 1568; a start past the layer's end gives 0.
  const Eigen::Index available = std::clamp<Eigen::Index>(layer_length(layer) - start, 0, chunk_size);
  if (const auto* mono = std::get_if<MonoSignal>(&layer.audio_data)) {
    MonoSignal slice = MonoSignal::Zero(chunk_size);
    if (available > 0) slice.head(available) = mono->segment(start, available);
    chunk.audio_data = std::move(slice);
  } else {
    // Any layer that is not mono is read as an ambisonic array and keeps its channel count.
    const auto& array = std::get<AmbisonicSignal>(layer.audio_data);
    AmbisonicSignal slice = AmbisonicSignal::Zero(array.rows(), chunk_size);
    if (available > 0) slice.leftCols(available) = array.middleCols(start, available);
    chunk.audio_data = std::move(slice);
  }
  return chunk;
}

}  // namespace

StreamingEncoder::StreamingEncoder(Eigen::Index chunk_size, double overlap_ratio, ParallelEncoder* parallel_encoder)
    : chunk_size_(chunk_size), parallel_encoder_(parallel_encoder) {
  if (chunk_size < 1) throw std::invalid_argument("Chunk size must be positive");
  if (!(overlap_ratio >= 0.0 && overlap_ratio < 1.0)) throw std::invalid_argument("Overlap ratio must be in [0, 1)");
  // Because the ratio is below 1, overlap is at most chunk_size - 1 and the hop is at least 1, so
  // the chunk loop always advances. Chunk 8192 at 0.25 gives overlap 2048 and hop 6144.
  overlap_samples_ = static_cast<Eigen::Index>(std::floor(static_cast<double>(chunk_size) * overlap_ratio));
  hop_size_ = chunk_size - overlap_samples_;
  window_ = streaming_window(chunk_size_, overlap_samples_);
  logger().info("StreamingEncoder initialized: {} samples/chunk, {:.0f}% overlap", chunk_size, overlap_ratio * 100);
}

std::optional<EncodedLayerMap> StreamingEncoder::encode_streaming(const EncoderLayerMap& source_dict,
                                                                  const CodecSettings& codec_settings,
                                                                  const ChunkCallback& output_callback) {
  ParallelEncoder& parallel = parallel_encoder_ != nullptr ? *parallel_encoder_ : get_parallel_encoder();
  Eigen::Index total = 0;
  for (const auto& [name, layer] : source_dict) total = std::max(total, layer_length(layer));
  // On this path the callback is not called, the stats are not updated, and the whole encoded map
  // is returned.
  if (total <= 2 * chunk_size_) {
    logger().info("Composition is short, using regular encoding");
    return parallel.encode_layers_parallel(source_dict, codec_settings);
  }
  const auto start = Clock::now();
  EncodedLayerMap results;
  // results is null exactly when a callback takes the chunks, so stream_chunks writes to only one
  // of the two.
  stream_chunks(source_dict, codec_settings, total, output_callback, output_callback ? nullptr : &results);
  StreamingEncoderStats stats;
  {
    std::lock_guard lock(stats_mutex_);
    stats_.processing_time += seconds_since(start);
    stats = stats_;
  }
  logger().info("Streaming encoding completed: {} chunks, {} samples, {:.1f}MB peak memory, {:.2f}s total",
                stats.chunks_processed, stats.total_samples_processed, stats.memory_peak_mb, seconds_since(start));
  if (output_callback) return std::nullopt;
  return results;
}

void StreamingEncoder::stream_chunks(const EncoderLayerMap& source_dict, const CodecSettings& settings,
                                     Eigen::Index total, const ChunkCallback& output_callback,
                                     EncodedLayerMap* results) {
  ParallelEncoder& parallel = parallel_encoder_ != nullptr ? *parallel_encoder_ : get_parallel_encoder();
  OrderedMap<std::string, AmbisonicSignal> saved_overlaps;
  // For total 20000, chunk 8192 and hop 6144, chunks start at 0, 6144, 12288 and 18432.
  for (Eigen::Index chunk_start = 0; chunk_start < total; chunk_start += hop_size_) {
    const Eigen::Index chunk_end = std::min(chunk_start + chunk_size_, total);
    const Eigen::Index unpadded = chunk_end - chunk_start;
    EncoderLayerMap chunk_layers;
    for (const auto& [name, layer] : source_dict) chunk_layers.set(name, chunk_of(layer, chunk_start, chunk_size_));
    EncodedLayerMap encoded = parallel.encode_layers_parallel(chunk_layers, settings);
    // Each chunk hands out only its first hop columns, or fewer at the end: the chunk at 18432
    // gives 1568, and 3*6144 + 1568 fills exactly the 20000 samples.
    const Eigen::Index out_len = std::min(hop_size_, unpadded);
    // Each layer's own samples that this chunk hands out: the overlaps and
    // the padding are not counted again.
    Eigen::Index new_samples = 0;

    // Visit layers in the caller's order so callbacks see a stable sequence.
    for (const auto& [name, layer] : source_dict) {
      // Relies on the parallel encoder returning an entry for every input name.
      AmbisonicSignal& chunk = encoded.at(name);
      chunk.array().rowwise() *= window_.transpose().array();
      // The saved tail covers the same samples as this chunk's first overlap columns, because this
      // chunk starts one hop after the previous one.
      if (const AmbisonicSignal* overlap = saved_overlaps.get(name)) {
        const Eigen::Index n = std::min(overlap_samples_, chunk.cols());
        chunk.leftCols(n) += overlap->leftCols(n);
      }
      // Keep the faded tail whenever another chunk follows, including when
      // this chunk already reaches the end: the next one fades in over it.
      if (chunk_start + hop_size_ < total && overlap_samples_ > 0)
        saved_overlaps.set(name, chunk.rightCols(overlap_samples_));
      // Counts only the layer's own samples, clamped to what is handed out, so a layer shorter
      // than total adds nothing once it has ended.
      new_samples += std::clamp<Eigen::Index>(layer_length(layer) - chunk_start, 0, out_len);
      if (output_callback) {
        output_callback(name, chunk_start, chunk.leftCols(out_len));
      } else {
        AmbisonicSignal* result = results->get(name);
        // The result matrix is made full length and zeroed on the layer's first chunk, and later
        // chunks fill in their slices.
        if (result == nullptr) result = &results->set(name, AmbisonicSignal::Zero(chunk.rows(), total));
        result->middleCols(chunk_start, out_len) = chunk.leftCols(out_len);
      }
    }
    // Memory is read before the lock is taken, so the file read does not hold up get_stats.
    const double resident = resident_memory_mb();
    std::lock_guard lock(stats_mutex_);
    ++stats_.chunks_processed;
    stats_.total_samples_processed += new_samples;
    stats_.memory_peak_mb = std::max(stats_.memory_peak_mb, resident);
  }
}

// Sizes assume 4 bytes per value: one layer at order 1 (4 channels) with chunk 8192 gives 0.125 MB
// streaming. The reduction is negative when the longest layer is shorter than a chunk, and 0 when
// there are no layers.
MemoryEstimate StreamingEncoder::estimate_memory_usage(const EncoderLayerMap& source_dict,
                                                       const CodecSettings& codec_settings) const {
  Eigen::Index longest = 0;
  for (const auto& [name, layer] : source_dict) longest = std::max(longest, layer_length(layer));
  const double layers = static_cast<double>(source_dict.size());
  const double channels = static_cast<double>((codec_settings.order + 1) * (codec_settings.order + 1));
  constexpr double kMegabyte = 1048576.0;
  MemoryEstimate estimate;
  estimate.regular_encoding_mb = static_cast<double>(longest) * layers * channels * 4 / kMegabyte;
  estimate.streaming_encoding_mb = static_cast<double>(chunk_size_) * layers * channels * 4 / kMegabyte;
  estimate.memory_reduction =
      estimate.regular_encoding_mb > 0
          ? (estimate.regular_encoding_mb - estimate.streaming_encoding_mb) / estimate.regular_encoding_mb
          : 0.0;
  // Without a sample rate in the settings, duration is worked out at 48000 Hz.
  estimate.total_duration_seconds = static_cast<double>(longest) / codec_settings.sample_rate.value_or(48000);
  return estimate;
}

StreamingEncoderStats StreamingEncoder::get_stats() const {
  std::lock_guard lock(stats_mutex_);
  StreamingEncoderStats stats = stats_;
  // The divisor is at least one chunk and at least 1 ms, so an encoder that has not run reports 0
  // instead of dividing by zero.
  stats.average_chunk_time_ms =
      stats.processing_time / static_cast<double>(std::max<std::int64_t>(1, stats.chunks_processed)) * 1000.0;
  stats.samples_per_second =
      static_cast<double>(stats.total_samples_processed) / std::max(0.001, stats.processing_time);
  return stats;
}

double resident_memory_mb() {
  std::ifstream statm("/proc/self/statm");
  long long size_pages = 0;
  long long resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0.0;
  // The second field of statm is resident pages; times the page size gives bytes. A read failure,
  // such as where /proc does not exist, gives 0.
  return static_cast<double>(resident_pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

StreamingEncoder& get_streaming_encoder() {
  // A function-local static is set up once, even when the first calls run at the same time.
  static StreamingEncoder encoder(8192, 0.25, &get_parallel_encoder());
  return encoder;
}

}  // namespace qiro::codec
