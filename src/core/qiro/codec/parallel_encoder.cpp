/*
 * Turns named layers into ambisonic signals, either one by one on the calling thread or as one
 * queued task per layer on a fixed set of worker threads. encode_layers_parallel picks the route.
 * encode_on_workers stores each task's result or exception in a slot for its index and waits until
 * every task has reported. It then builds the result map in completion order, encoding failed
 * layers again with encode_layer on the calling thread. Statistics sit behind stats_mutex_, so
 * get_stats can read them from any thread.
 */
#include "core/qiro/codec/parallel_encoder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <span>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/qiro/codec/encoders.h"

namespace qiro::codec {
namespace {

// The encoding resources share one logger.
Logger& logger() { return get_logger("core.qiro.codec.resources"); }

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string shape_text(const AmbisonicSignal& a) { return fmt::format("({}, {})", a.rows(), a.cols()); }

}  // namespace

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
  // The sample rate is only checked here, not used in the encoding; a missing value throws before
  // any work is done.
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
      // Both rows use the same scaled gain: a layer gain of 1.0 gives 0.7 per row.
      const double pair_gain = layer.gain * 0.7;
      encoded = encode_mono_source(row_span(0), position, order) * pair_gain +
                encode_mono_source(row_span(1), right_position, order) * pair_gain;
    } else {
      // Any row count other than 2 is treated as already encoded and only scaled; it is not
      // checked against the order.
      encoded = array * layer.gain;
    }
  }
  logger().debug("Encoded layer {}: {}", layer_name, shape_text(encoded));
  return encoded;
}

class ParallelEncoder::WorkerPool {
 public:
  explicit WorkerPool(int count) {
    // Each thread captures this, so the pool must stay at one address; it is held through a
    // unique_ptr.
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  // Setting stopping_ under the lock before notify_all keeps a worker from missing the wake-up
  // between its predicate check and its wait; join then waits for queued tasks to drain.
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
        // Empty here means stopping was requested and nothing is left; while tasks remain, a
        // stopping worker keeps running them.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs outside the lock so other workers can take tasks meanwhile; an exception escaping a
      // task would reach the thread's entry function and end the program with std::terminate.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// hardware_concurrency may report 0, so max(1, ...) keeps the default at least 1: 16 processors
// give 8 workers, 0 gives 1. An explicit count is used as given.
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
  // An empty function restores encode_layer, so tasks never call an empty worker_encode_.
  worker_encode_ = function ? std::move(function) : LayerEncodeFunction(encode_layer);
}

EncodedLayerMap ParallelEncoder::encode_sequentially(const EncoderLayerMap& source_dict,
                                                     const CodecSettings& settings) const {
  EncodedLayerMap results;
  // Calls encode_layer directly rather than worker_encode_, so the test seam does not reach this
  // path; exceptions propagate to the caller.
  for (const auto& [name, layer] : source_dict) results.set(name, encode_layer(name, layer, settings));
  return results;
}

EncodedLayerMap ParallelEncoder::encode_on_workers(const EncoderLayerMap& source_dict, const CodecSettings& settings) {
  const auto start = Clock::now();
  const std::size_t count = source_dict.size();
  // Each task writes only its own index, so these vectors need no lock; only completion_order is
  // shared and guarded by done_mutex.
  std::vector<std::optional<AmbisonicSignal>> encoded(count);
  std::vector<std::exception_ptr> errors(count);
  std::mutex done_mutex;
  std::condition_variable done_signal;
  std::vector<std::size_t> completion_order;

  std::size_t index = 0;
  for (const auto& entry : source_dict) {
    const std::size_t i = index++;
    // Captures pointers into source_dict and references to locals; the wait below keeps all of
    // them alive until every task has reported.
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
  // Results follow completion order, not source order: with layers a and b where b finishes first,
  // the map holds b then a.
  for (const std::size_t i : completion_order) {
    // Position i is the submission index, so stepping i entries from begin finds the layer the
    // task encoded.
    const auto& [name, layer] = *(source_dict.begin() + static_cast<std::ptrdiff_t>(i));
    if (errors[i]) {
      try {
        // Only std::exception is caught to log its message; an exception of another type leaves
        // this method from here.
        std::rethrow_exception(errors[i]);
      } catch (const std::exception& e) {
        logger().error("Failed to encode layer {}: {}", name, e.what());
      }
      // The retry uses encode_layer, not worker_encode_; if it throws a std::exception,
      // encode_layers_parallel encodes the whole map again sequentially.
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
    // Each retried layer counts as one fallback, on top of the one parallel job this call records.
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
  // Zero or one layer skips the pool; an empty map gives an empty result and leaves the statistics
  // untouched.
  if (source_dict.size() <= 1) return encode_sequentially(source_dict, codec_settings);
  try {
    return encode_on_workers(source_dict, codec_settings);
  } catch (const std::exception& e) {
    logger().warning("Parallel encoding failed, falling back to sequential: {}", e.what());
    {
      std::lock_guard lock(stats_mutex_);
      // When encode_on_workers throws, it does so before its own statistics update, so this single
      // fallback is all the call records; a throw from the sequential pass below reaches the
      // caller.
      ++stats_.sequential_fallbacks;
    }
    return encode_sequentially(source_dict, codec_settings);
  }
}

ParallelEncoderStats ParallelEncoder::get_stats() const {
  std::lock_guard lock(stats_mutex_);
  ParallelEncoderStats stats = stats_;
  // max(1, ...) keeps the divisions defined before any job, where both values come out 0; 3 jobs
  // and 1 fallback give an efficiency of 0.75.
  stats.average_speedup = stats.total_speedup / static_cast<double>(std::max<std::int64_t>(1, stats.parallel_jobs));
  stats.parallel_efficiency =
      static_cast<double>(stats.parallel_jobs) /
      static_cast<double>(std::max<std::int64_t>(1, stats.parallel_jobs + stats.sequential_fallbacks));
  return stats;
}

ParallelEncoder& get_parallel_encoder() {
  // A function-local static is constructed once, thread-safely, on the first call, and its workers
  // are joined at program exit.
  static ParallelEncoder encoder;
  return encoder;
}

}  // namespace qiro::codec
