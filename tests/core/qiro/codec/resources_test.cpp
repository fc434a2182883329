/*
 * Exercises the codec's resource helpers. A memory pool hands out fixed-stride float buffers and
 * counts hits, misses and releases. The layer encoder and a parallel encoder farm layers out to
 * workers and fall back to the calling thread when a worker fails. A streaming encoder cuts long
 * layers into windowed, overlapping chunks. Log lines are captured with ScopedLogCapture, and
 * ScopedCodecLevel lowers the codec logger's threshold so info and debug lines can be checked.
 * Worker behaviour is steered by injecting an encode function, which lets a test force a
 * completion order or a failure.
 */
#include "core/qiro/codec/resources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "core/base/logging.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/math_utils.h"

namespace qiro::codec {
namespace {

using log::Level;
using log::ScopedLogCapture;

// Lowers the codec's threshold while it lives, so info and debug lines show.
class ScopedCodecLevel {
 public:
  explicit ScopedCodecLevel(Level level) { log::set_level("core.qiro.codec", level); }
  // Sets the level back to Warning on destruction, rather than to the level it had before, so the
  // tests that follow start from Warning.
  ~ScopedCodecLevel() { log::set_level("core.qiro.codec", Level::Warning); }
};

// ---------------------------------------------------------------------------
// Memory pool

TEST(AudioMemoryPool, OutputPoolServesTwoThenFreshAndReusesReleasedZeroed) {
  // With these sizes the output_buffers pool holds two buffers, because the third acquire finds it
  // exhausted. The stride check below shows that the second argument sets the row stride.
  AudioMemoryPool pool(4, 1000);
  ScopedCodecLevel debug(Level::Debug);
  ScopedLogCapture capture;
  PoolArray a = pool.acquire("output_buffers", 2, 10);
  PoolArray b = pool.acquire("output_buffers", 2, 10);
  PoolArray c = pool.acquire("output_buffers", 2, 10);
  EXPECT_TRUE(a.pooled());
  EXPECT_TRUE(b.pooled());
  EXPECT_FALSE(c.pooled());
  EXPECT_TRUE(capture.contains(Level::Debug, "Pool output_buffers exhausted, creating new buffer"));
  // The row stride is the pool's sample capacity, not the 10 columns that were requested.
  EXPECT_EQ(a.stride(), 1000);
  // Fresh, unpooled arrays also start zeroed.
  EXPECT_EQ(c.view(), AmbisonicSignalF::Zero(2, 10));

  a.view().setConstant(3.0f);
  const float* a_memory = a.data();
  // release hands a's memory back to the pool. The next acquire under the same name gets that
  // memory again, resized to 3 x 20 and zeroed, even though a was filled with 3.0.
  pool.release(a);
  PoolArray again = pool.acquire("output_buffers", 3, 20);
  EXPECT_EQ(again.data(), a_memory);
  EXPECT_EQ(again.view(), AmbisonicSignalF::Zero(3, 20));

  const PoolStats stats = pool.get_stats();
  // Four acquires (a, b, c, again) and one release. The hits are a, b and again and the miss is c,
  // so the hit rate is 3 / 4 = 0.75. The active buffers are b and again: c was never pooled and a
  // was released.
  EXPECT_EQ(stats.acquisitions, 4);
  EXPECT_EQ(stats.releases, 1);
  EXPECT_EQ(stats.cache_hits, 3);
  EXPECT_EQ(stats.cache_misses, 1);
  EXPECT_DOUBLE_EQ(stats.cache_hit_rate, 0.75);
  EXPECT_EQ(stats.active_buffers, 2);
  // reset_stats clears the counters but not active_buffers, which reflects the buffers still
  // handed out.
  pool.reset_stats();
  EXPECT_EQ(pool.get_stats().acquisitions, 0);
  EXPECT_EQ(pool.get_stats().active_buffers, 2);
}

TEST(AudioMemoryPool, OversizeRequestsAreServedFreshWithWarning) {
  AudioMemoryPool pool;  // 64 x 480000: reserved, not touched
  ScopedLogCapture capture;
  // 65 channels exceeds the 64 rows, and 480001 samples exceeds the 480000 columns. Each oversize
  // request is logged as a warning with its shape, served unpooled and counted as a miss.
  const PoolArray wide = pool.acquire("temp_buffers", 65, 100);
  const PoolArray is_long = pool.acquire("temp_buffers", 1, 480001);
  EXPECT_FALSE(wide.pooled());
  EXPECT_FALSE(is_long.pooled());
  EXPECT_EQ(is_long.cols(), 480001);
  EXPECT_TRUE(capture.contains(Level::Warning, "Buffer request exceeds pool size: 65ch x 100smp, creating new buffer"));
  EXPECT_TRUE(
      capture.contains(Level::Warning, "Buffer request exceeds pool size: 1ch x 480001smp, creating new buffer"));
  EXPECT_EQ(pool.get_stats().cache_misses, 2);
}

TEST(AudioMemoryPool, ForeignAndRepeatedReleasesOnlyCount) {
  AudioMemoryPool pool(2, 100);
  AudioMemoryPool other(2, 100);
  const PoolArray mine = pool.acquire("reflection_buffers", 1, 10);
  const PoolArray theirs = other.acquire("reflection_buffers", 1, 10);
  // A name with no pool behind it gets an unpooled array.
  const PoolArray fresh = pool.acquire("no_such_pool", 1, 10);
  EXPECT_FALSE(fresh.pooled());
  // Releasing an unpooled array, or an array from another pool, leaves active_buffers unchanged.
  pool.release(fresh);
  pool.release(theirs);
  EXPECT_EQ(pool.get_stats().active_buffers, 1);
  pool.release(mine);
  // A second release of the same handle does not drive active_buffers below zero. Every call,
  // whether foreign or repeated, still adds to releases, which gives four.
  pool.release(mine);
  const PoolStats stats = pool.get_stats();
  EXPECT_EQ(stats.releases, 4);
  EXPECT_EQ(stats.active_buffers, 0);
  // The foreign release did not return theirs to other, which still reports it as active.
  EXPECT_EQ(other.get_stats().active_buffers, 1);
}

TEST(AudioMemoryPool, ViewsShareTheBufferAndDroppedHandlesReturnIt) {
  AudioMemoryPool pool(4, 50);
  {
    // acquire_like takes its shape, 3 x 7, from the given signal.
    PoolArray array = pool.acquire_like(AmbisonicSignal(3, 7), "ambisonic_buffers");
    ASSERT_EQ(array.rows(), 3);
    ASSERT_EQ(array.cols(), 7);
    // Copying a PoolArray copies the handle, not the data, so writes through copy show up in
    // array.
    PoolArray copy = array;
    copy.view()(2, 6) = 5.0f;
    // Element (2, 6) sits at row 2 times the stride of 50, plus column 6.
    EXPECT_EQ(array.data()[2 * 50 + 6], 5.0f);
    // Two handles to one buffer count as one active buffer.
    EXPECT_EQ(pool.get_stats().active_buffers, 1);
  }
  // When the last handle goes out of scope, the buffer returns to the pool. releases stays 0
  // because it counts only explicit release calls.
  EXPECT_EQ(pool.get_stats().active_buffers, 0);
  EXPECT_EQ(pool.get_stats().releases, 0);
}

TEST(AudioMemoryPool, BypassServesFreshArrays) {
  AudioMemoryPool pool(2, 100);
  // While the pool is bypassed, even a request that fits is served fresh; clearing the flag
  // restores pooled service.
  pool.set_bypass(true);
  EXPECT_FALSE(pool.acquire("temp_buffers", 1, 10).pooled());
  pool.set_bypass(false);
  EXPECT_TRUE(pool.acquire("temp_buffers", 1, 10).pooled());
}

// ---------------------------------------------------------------------------
// Layer encoding

EncoderLayer mono_layer(Eigen::Index samples, CartesianCoord position = {0, 0, 1}, double gain = 1.0) {
  // The ramp from -1 to 1 makes every sample different, so a wrong gain or sign shows up in the
  // comparisons.
  return EncoderLayer{MonoSignal(MonoSignal::LinSpaced(samples, -1.0, 1.0)), position, gain};
}

TEST(EncodeLayer, MonoStereoAndPreEncodedLayers) {
  const CodecSettings settings{48000, 1};
  const CartesianCoord position{1.0, 0.5, 2.0};
  // Layer positions are Cartesian, and the expected encodings use their spherical form.
  const SphericalCoord spherical = convert_to_spherical(position);

  const EncoderLayer mono = mono_layer(50, position, 0.5);
  // A mono layer equals the mono encoding at the layer's direction times the layer gain, 0.5 here.
  EXPECT_TRUE(encode_layer("m", mono, settings)
                  .isApprox(encode_mono_source(std::get<MonoSignal>(mono.audio_data), spherical, 1) * 0.5));

  AmbisonicSignal pair = AmbisonicSignal::Random(2, 64);
  // Two rows are treated as a stereo pair. With gain 2.0 each channel is encoded at a weight of
  // 1.4, which is 0.7 of the gain, and the right channel sits 0.1 further in azimuth than the
  // layer position.
  const AmbisonicSignal stereo = encode_layer("s", {pair, position, 2.0}, settings);
  const MonoSignal left = pair.row(0).transpose();
  const MonoSignal right = pair.row(1).transpose();
  const AmbisonicSignal expected = encode_mono_source(left, spherical, 1) * 1.4 +
                                   encode_mono_source(right, {spherical[0] + 0.1, spherical[1], spherical[2]}, 1) * 1.4;
  EXPECT_TRUE(stereo.isApprox(expected, 1e-12));

  const AmbisonicSignal ready = AmbisonicSignal::Random(4, 30);
  // Four rows are taken as already encoded at first order and are only scaled by the gain.
  EXPECT_TRUE(encode_layer("e", {ready, position, 3.0}, settings).isApprox(ready * 3.0));

  // Settings without a sample rate are rejected.
  EXPECT_THROW(encode_layer("m", mono, CodecSettings{std::nullopt, 1}), std::invalid_argument);
}

TEST(ParallelEncoder, SingleLayerIsEncodedOnTheCallingThread) {
  ParallelEncoder encoder(2);
  int worker_calls = 0;
  encoder.set_worker_encode_function([&](const std::string& n, const EncoderLayer& l, const CodecSettings& s) {
    ++worker_calls;
    return encode_layer(n, l, s);
  });
  EncoderLayerMap layers;
  layers.set("only", mono_layer(100));
  // A single layer is encoded directly on the caller's thread: the worker function is never called
  // and no parallel job is counted.
  const EncodedLayerMap result = encoder.encode_layers_parallel(layers, {48000, 1});
  ASSERT_TRUE(result.contains("only"));
  EXPECT_EQ(worker_calls, 0);
  EXPECT_EQ(encoder.get_stats().parallel_jobs, 0);
}

TEST(ParallelEncoder, BothResultsArriveWhenTheFirstFinishesLast) {
  ParallelEncoder encoder(2);
  std::promise<void> second_done;
  std::shared_future<void> second_done_future = second_done.get_future().share();
  encoder.set_worker_encode_function([&](const std::string& n, const EncoderLayer& l, const CodecSettings& s) {
    // Makes "first" finish after "second", so the result must not depend on the order in which
    // workers complete.
    if (n == "first") second_done_future.wait();  // finish after "second"
    AmbisonicSignal out = encode_layer(n, l, s);
    if (n == "second") second_done.set_value();
    return out;
  });
  EncoderLayerMap layers;
  layers.set("first", mono_layer(100, {1, 0, 0}));
  layers.set("second", mono_layer(200, {0, 0, 1}));
  // Info level is needed for the completion summary to reach the capture.
  ScopedCodecLevel info(Level::Info);
  ScopedLogCapture capture;
  const EncodedLayerMap result = encoder.encode_layers_parallel(layers, {48000, 3});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_TRUE(result.at("first").isApprox(encode_layer("first", layers.at("first"), {48000, 3})));
  // Order 3 gives (3 + 1) squared = 16 channels.
  EXPECT_EQ(result.at("second").rows(), 16);
  const auto messages = capture.messages();
  ASSERT_FALSE(messages.empty());
  // The completion summary is the last message logged.
  EXPECT_TRUE(messages.back().starts_with("Parallel encoding completed: 2 layers, 1.0x speedup, "));
  const ParallelEncoderStats stats = encoder.get_stats();
  EXPECT_EQ(stats.parallel_jobs, 1);
  EXPECT_EQ(stats.total_layers_processed, 2);
  EXPECT_DOUBLE_EQ(stats.average_speedup, 1.0);
  EXPECT_DOUBLE_EQ(stats.parallel_efficiency, 1.0);
}

TEST(ParallelEncoder, FailedWorkerLayerIsRetriedOnCallingThread) {
  ParallelEncoder encoder(2);
  encoder.set_worker_encode_function([](const std::string& n, const EncoderLayer& l, const CodecSettings& s) {
    if (n == "bad") throw std::runtime_error("worker lost");
    return encode_layer(n, l, s);
  });
  EncoderLayerMap layers;
  layers.set("good", mono_layer(10));
  layers.set("bad", mono_layer(10));
  ScopedLogCapture capture;
  const EncodedLayerMap result = encoder.encode_layers_parallel(layers, {48000, 1});
  // The worker's failure is logged at error level. "bad" is then encoded again on the calling
  // thread, so the result map is still complete.
  EXPECT_TRUE(capture.contains(Level::Error, "Failed to encode layer bad: worker lost"));
  EXPECT_TRUE(result.at("bad").isApprox(encode_layer("bad", layers.at("bad"), {48000, 1})));
  EXPECT_EQ(encoder.get_stats().sequential_fallbacks, 1);
  // With one of the two layers falling back, efficiency drops to 0.5 and one sequential fallback
  // is counted.
  EXPECT_DOUBLE_EQ(encoder.get_stats().parallel_efficiency, 0.5);
}

TEST(ParallelEncoder, MissingSampleRateFailsAfterSequentialFallback) {
  ParallelEncoder encoder(2);
  EncoderLayerMap layers;
  layers.set("a", mono_layer(10));
  layers.set("b", mono_layer(10));
  ScopedLogCapture capture;
  // The parallel attempt fails and logs a warning with the cause, then retries sequentially. The
  // sequential pass throws invalid_argument to the caller.
  EXPECT_THROW(encoder.encode_layers_parallel(layers, CodecSettings{std::nullopt, 1}), std::invalid_argument);
  EXPECT_TRUE(capture.contains(Level::Warning,
                               "Parallel encoding failed, falling back to sequential: "
                               "Codec settings have no sample_rate"));
  EXPECT_EQ(encoder.get_stats().sequential_fallbacks, 1);
}

// ---------------------------------------------------------------------------
// Streaming encoder

TEST(StreamingEncoder, WindowAndSizes) {
  ScopedCodecLevel info(Level::Info);
  ScopedLogCapture capture;
  StreamingEncoder encoder;
  // The defaults are 8192-sample chunks with 25 percent overlap. That gives 2048 overlapping
  // samples and a hop of 8192 - 2048 = 6144.
  EXPECT_TRUE(capture.contains(Level::Info, "StreamingEncoder initialized: 8192 samples/chunk, 25% overlap"));
  EXPECT_EQ(encoder.overlap_samples(), 2048);
  EXPECT_EQ(encoder.hop_size(), 6144);
  const Eigen::VectorXd& w = encoder.window();
  // The window rises from 0 over the first 2048 samples, stays at 1 from sample 2048 through 6143,
  // and falls back to near 0 over the last 2048 samples.
  EXPECT_EQ(w[0], 0.0);
  EXPECT_NEAR(w[2047], 0.99999985, 1e-8);
  EXPECT_EQ(w[2048], 1.0);
  EXPECT_EQ(w[6143], 1.0);
  EXPECT_NEAR(w[6144], 0.99999985, 1e-8);
  EXPECT_NEAR(w[8191], 0.0, 1e-15);
  // A chunk size of zero and a full overlap of 1.0 are both rejected.
  EXPECT_THROW(StreamingEncoder(0), std::invalid_argument);
  EXPECT_THROW(StreamingEncoder(8192, 1.0), std::invalid_argument);
}

TEST(StreamingEncoder, ShortCompositionUsesRegularEncoding) {
  ParallelEncoder parallel(2);
  StreamingEncoder encoder(8192, 0.25, &parallel);
  EncoderLayerMap layers;
  layers.set("a", mono_layer(10000));
  ScopedCodecLevel info(Level::Info);
  ScopedLogCapture capture;
  const auto result = encoder.encode_streaming(layers, {48000, 1});
  EXPECT_TRUE(capture.contains(Level::Info, "Composition is short, using regular encoding"));
  ASSERT_TRUE(result.has_value());
  // At 10000 samples the layer is encoded in one piece: the result matches encode_layer and no
  // chunk is counted.
  EXPECT_TRUE(result->at("a").isApprox(encode_layer("a", layers.at("a"), {48000, 1})));
  EXPECT_EQ(encoder.get_stats().chunks_processed, 0);
}

TEST(StreamingEncoder, ChunksOverlapAddToTheSignal) {
  ParallelEncoder parallel(2);
  StreamingEncoder encoder(8192, 0.25, &parallel);
  EncoderLayerMap layers;
  layers.set("ones", EncoderLayer{MonoSignal(MonoSignal::Ones(20000)), {0, 0, 1}, 1.0});
  const CodecSettings settings{48000, 1};

  std::vector<std::pair<std::int64_t, Eigen::Index>> chunks;
  // With a callback, each chunk is handed out as it is made and nothing is returned.
  const auto none = encoder.encode_streaming(
      layers, settings, [&](const std::string& name, std::int64_t start, const AmbisonicSignal& chunk) {
        EXPECT_EQ(name, "ones");
        chunks.emplace_back(start, chunk.cols());
      });
  EXPECT_FALSE(none.has_value());
  // Chunks start every hop of 6144 samples, and each reported chunk is 6144 columns wide. The last
  // one covers the remaining 20000 - 18432 = 1568 samples.
  const std::vector<std::pair<std::int64_t, Eigen::Index>> expected{
      {0, 6144}, {6144, 6144}, {12288, 6144}, {18432, 1568}};
  EXPECT_EQ(chunks, expected);

  // Without a callback, the chunks are assembled into one full-length signal per layer.
  const auto result = encoder.encode_streaming(layers, settings);
  ASSERT_TRUE(result.has_value());
  const AmbisonicSignal& out = result->at("ones");
  ASSERT_EQ(out.cols(), 20000);
  const double omni = compute_all_spherical_harmonics(1, 0.0, std::numbers::pi / 2)[0];
  EXPECT_EQ(out(0, 0), 0.0);  // fades in from silence
  // Past the fade-in, the overlapping windows add up to 1, so from sample 2048 on the omni channel
  // equals the omni harmonic to within 0.0004.
  for (Eigen::Index t = 2048; t < 20000; ++t) ASSERT_NEAR(out(0, t) / omni, 1.0, 0.0004) << t;
  const StreamingEncoderStats stats = encoder.get_stats();
  // The stats accumulate over both calls on this encoder, each contributing four chunks and 20000
  // samples.
  EXPECT_EQ(stats.chunks_processed, 8);
  EXPECT_EQ(stats.total_samples_processed, 2 * 20000);
  EXPECT_GT(stats.memory_peak_mb, 0.0);
}

TEST(StreamingEncoder, ProcessedSamplesCountEachLayersSamplesOnce) {
  struct Case {
    std::vector<Eigen::Index> lengths;
    std::int64_t expected;
  };
  // The expected counts are plain sums of the layer lengths, for example 16385 + 40000 + 1 =
  // 56386, even though chunks overlap and the layers differ in length.
  const Case cases[] = {{{20000}, 20000}, {{20000, 17000}, 37000}, {{16385, 40000, 1}, 56386}};
  for (const Case& c : cases) {
    ParallelEncoder parallel(2);
    StreamingEncoder encoder(8192, 0.25, &parallel);
    EncoderLayerMap layers;
    for (const Eigen::Index length : c.lengths) {
      layers.set("layer" + std::to_string(layers.size()),
                 EncoderLayer{MonoSignal(MonoSignal::Ones(length)), {0, 0, 1}, 1.0});
    }
    encoder.encode_streaming(layers, {48000, 1}, [](const std::string&, std::int64_t, const AmbisonicSignal&) {});
    EXPECT_EQ(encoder.get_stats().total_samples_processed, c.expected) << c.lengths.size() << " layers";
  }
}

TEST(StreamingEncoder, MemoryEstimate) {
  const StreamingEncoder encoder;
  EncoderLayerMap layers;
  layers.set("a", EncoderLayer{MonoSignal(MonoSignal::Zero(480000)), {0, 0, 0}, 1.0});
  // The input is 480000 samples at 48 kHz, which is 10 s, at order 3. The regular figure,
  // 29.296875, equals 16 channels x 480000 samples x 4 bytes / 1048576. The streaming figure, 0.5,
  // equals 16 x 8192 x 4 bytes / 1048576. The reduction is 1 - 0.5 / 29.296875 ≈ 0.982933.
  const MemoryEstimate estimate = encoder.estimate_memory_usage(layers, {48000, 3});
  EXPECT_DOUBLE_EQ(estimate.regular_encoding_mb, 29.296875);
  EXPECT_DOUBLE_EQ(estimate.streaming_encoding_mb, 0.5);
  EXPECT_NEAR(estimate.memory_reduction, 0.982933, 1e-6);
  EXPECT_DOUBLE_EQ(estimate.total_duration_seconds, 10.0);
  // With no layers, the reduction is reported as 0.
  EXPECT_DOUBLE_EQ(encoder.estimate_memory_usage({}, {48000, 3}).memory_reduction, 0.0);
}

TEST(Accessors, ReturnOneSharedInstance) {
  // Each accessor returns the same object on every call, and the shared pool has 480000-sample
  // buffers.
  EXPECT_EQ(&get_memory_pool(), &get_memory_pool());
  EXPECT_EQ(&get_parallel_encoder(), &get_parallel_encoder());
  EXPECT_EQ(&get_streaming_encoder(), &get_streaming_encoder());
  EXPECT_EQ(get_memory_pool().max_samples(), 480000);
}

}  // namespace
}  // namespace qiro::codec
