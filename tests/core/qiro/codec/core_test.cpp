/*
 * Tests the QIROCodec facade end to end. It covers construction, mixing of ambisonic layers and
 * encoded mono sources, gain and mute state, peak limiting and room reflections. Rotation, saving
 * and loading scene files, binaural rendering and the real-time processing loop are tested as
 * well. Most tests build a codec, add layers or sources, and compare process() or a renderer with
 * the free functions it builds on, such as encode_mono_source, add_early_reflections and
 * binauralize_ambisonics. Memory pool statistics check that process() returns the buffers it
 * takes. Threading tests poll with eventually() and use promises to hold the loop at known points.
 */
#include "core/qiro/codec/core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/io.h"
#include "core/qiro/codec/math_utils.h"
#include "core/qiro/codec/resources.h"
#include "support/temp_dir.h"

namespace qiro::codec {
namespace {

using log::Level;
using log::ScopedLogCapture;
using namespace std::chrono_literals;

class ScopedCodecLevel {
 public:
  // Sets the codec logger to the given level. The destructor always sets Warning rather than
  // restoring the previous level.
  explicit ScopedCodecLevel(Level level) { log::set_level("core.qiro.codec", level); }
  ~ScopedCodecLevel() { log::set_level("core.qiro.codec", Level::Warning); }
};

// 16 channels by default, the channel count of order 3.
AmbisonicSignal constant_layer(Eigen::Index samples, double value, Eigen::Index channels = 16) {
  return AmbisonicSignal::Constant(channels, samples, value);
}

// Serialises to JSON text so metadata can be compared as one exact string, key order included.
std::string metadata_json(const ValueMap& metadata) { return json_dumps(Value(metadata)); }

// Waits (bounded) until `predicate` holds; the loop runs on its own thread.
template <class Predicate>
bool eventually(Predicate predicate) {
  // Polls up to 500 times at 10 ms intervals, about 5 s, then checks once more so that a condition
  // met during the last sleep still counts.
  for (int i = 0; i < 500 && !predicate(); ++i) std::this_thread::sleep_for(10ms);
  return predicate();
}

TEST(QIROCodec, ConstructionLogsOrderAndChannels) {
  ScopedCodecLevel info(Level::Info);
  ScopedLogCapture capture;
  const QIROCodec codec(2);
  // Order 2 gives (2+1)^2 = 9 channels.
  EXPECT_EQ(codec.n_channels(), 9);
  EXPECT_TRUE(capture.contains(Level::Info, "QIRO Codec initialized: order 2, 9 channels"));
}

TEST(QIROCodecProcess, EmptyAndAllMutedGiveNoSamples) {
  QIROCodec codec;
  // A default codec has 16 channels, so with no layers the mix has 16 rows and no columns.
  AmbisonicSignalF out = codec.process();
  EXPECT_EQ(out.rows(), 16);
  EXPECT_EQ(out.cols(), 0);
  codec.add_ambisonic_layer("a", constant_layer(50, 0.1));
  // A muted layer counts as absent and gives the same empty mix.
  codec.mute_source("a");
  out = codec.process();
  EXPECT_EQ(out.rows(), 16);
  EXPECT_EQ(out.cols(), 0);
}

TEST(QIROCodecProcess, MixLengthIsTheLongestActiveLayer) {
  QIROCodec codec;
  codec.add_ambisonic_layer("short", constant_layer(100, 0.1));
  codec.add_ambisonic_layer("long", constant_layer(200, 0.2));
  codec.add_ambisonic_layer("muted", constant_layer(300, 0.3));
  codec.mute_source("muted");
  const AmbisonicSignalF out = codec.process();
  // The mix is 200 samples, the longest unmuted layer; the 300-sample muted layer does not
  // lengthen it.
  ASSERT_EQ(out.cols(), 200);
  // Up to sample 99 both layers sum to 0.1 + 0.2 = 0.3; from sample 100 only the long layer
  // remains.
  EXPECT_NEAR(out(5, 99), 0.3f, 1e-6);
  EXPECT_NEAR(out(5, 100), 0.2f, 1e-6);
  // No pool buffer stays checked out after process().
  EXPECT_EQ(get_memory_pool().get_stats().active_buffers, 0);
}

TEST(QIROCodecProcess, PeakAbove099IsLimitedOnlyThen) {
  struct Case {
    double peak;
    float expected;
  };
  // A 2.0 peak is brought down to 0.99 at the very sample that held it. A 0.5 peak is below 0.99
  // and passes unchanged.
  for (const Case& c : {Case{2.0, 0.99f}, Case{0.5, 0.5f}}) {
    QIROCodec codec;
    AmbisonicSignal layer = constant_layer(10, 0.25);
    layer(3, 4) = c.peak;
    codec.add_ambisonic_layer("x", layer);
    const AmbisonicSignalF out = codec.process();
    EXPECT_FLOAT_EQ(out.cwiseAbs().maxCoeff(), c.expected);
    EXPECT_FLOAT_EQ(out(3, 4), c.expected);
  }
}

TEST(QIROCodecLayers, GainKeysMixButAreNotSaved) {
  QIROCodec codec;
  codec.add_ambisonic_layer("x", constant_layer(20, 0.4),
                            ValueMap{{"gain", 0.5}, {"current_gain", 0.5}, {"muted", false}, {"name", "x"}});
  // Gain 0.5 scales the 0.4 layer to 0.2 in the mix.
  EXPECT_NEAR(codec.process()(0, 0), 0.2f, 1e-7);
  // Stored metadata drops gain, current_gain and muted and keeps other keys. It adds type
  // ambisonic_layer unless a type is given.
  EXPECT_EQ(metadata_json(*codec.layer_metadata("x")), R"({"name": "x", "type": "ambisonic_layer"})");
  codec.add_ambisonic_layer("typed", constant_layer(20, 0.1), ValueMap{{"type", "bed"}});
  EXPECT_EQ(metadata_json(*codec.layer_metadata("typed")), R"({"type": "bed"})");
  codec.add_ambisonic_layer("bare", constant_layer(20, 0.1));
  EXPECT_EQ(metadata_json(*codec.layer_metadata("bare")), R"({"type": "ambisonic_layer"})");

  try {
    // A 4-channel layer on a 16-channel codec is rejected with a message naming both counts.
    codec.add_ambisonic_layer("wrong", constant_layer(20, 0.1, 4));
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Expected 16 channels, got 4");
  }
}

TEST(QIROCodecSources, MonoSourcesEncodeAndRejectOtherShapes) {
  QIROCodec codec(1);
  const MonoSignal audio = MonoSignal::Constant(30, 0.5);
  const SphericalCoord ahead{0.0, 0.0, 2.0};
  codec.add_mono_source("s", audio, ahead);
  // The stored layer must match encode_mono_source at order 1 for the given audio and position.
  EXPECT_TRUE(codec.layer("s")->isApprox(encode_mono_source(audio, ahead, 1)));
  EXPECT_EQ(metadata_json(*codec.layer_metadata("s")), R"({"position": [0.0, 0.0, 2.0], "type": "mono_source"})");
  // For a source, the layer state holds no attributes; the source record holds the position
  // instead.
  EXPECT_FALSE(codec.layer_state("s")->attributes.has_value());
  EXPECT_EQ(codec.source("s")->attributes.position, ahead);

  codec.add_mono_source("buffer", *AudioBuffer::make_1d({0.1, 0.2, 0.3}), ahead);
  EXPECT_EQ(codec.layer("buffer")->cols(), 3);
  // Both two-dimensional shapes are rejected, and the failed id is never registered as a source.
  for (const auto& shaped :
       {AudioBuffer::make(std::vector<double>{0.1, 0.2}, 1), AudioBuffer::make(std::vector<double>{0.1, 0.2}, 2)}) {
    try {
      codec.add_mono_source("bad", *shaped, ahead);
      FAIL() << shaped->shape_text();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Audio must be mono (1-dimensional)");
    }
  }
  EXPECT_FALSE(codec.source("bad").has_value());
}

TEST(QIROCodecSources, GainIsTargetOnlyMuteRemovesAndPositionReencodes) {
  QIROCodec codec(1);
  const MonoSignal audio = MonoSignal::Constant(30, 0.5);
  codec.add_mono_source("s", audio, {0.0, 0.0, 1.0});
  const AmbisonicSignalF before = codec.process();
  // set_source_gain changes only the target gain. current_gain stays 1.0, so the mix is unchanged,
  // and an unknown id is ignored without error.
  codec.set_source_gain("s", 0.1);
  codec.set_source_gain("ghost", 0.1);
  EXPECT_EQ(codec.process(), before);
  EXPECT_DOUBLE_EQ(codec.layer_state("s")->gain, 0.1);
  EXPECT_DOUBLE_EQ(codec.layer_state("s")->current_gain, 1.0);

  try {
    // Unlike set_source_gain, update_source_position throws for an unknown id.
    codec.update_source_position("ghost", {0, 0, 1});
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Source not found: ghost");
  }
  const SphericalCoord right{std::numbers::pi / 2, 0.0, 3.0};
  codec.update_source_position("s", right);
  // Moving a source re-encodes its layer from the stored audio.
  EXPECT_TRUE(codec.layer("s")->isApprox(encode_mono_source(audio, right, 1)));
  const Value position = *codec.layer_metadata("s")->get("position");
  // The metadata position is rewritten: for azimuth pi/2 at 3 m, its first entry is 3 and its
  // third is 0.
  EXPECT_NEAR(position.as_list()[0].as_real(), 3.0, 1e-12);
  EXPECT_NEAR(position.as_list()[2].as_real(), 0.0, 1e-12);

  codec.mute_source("s");
  // Muting the only source leaves an empty mix.
  EXPECT_EQ(codec.process().cols(), 0);
}

TEST(QIROCodecProcess, RoomAddsReflectionsAndTailAndReturnsPoolBuffers) {
  QIROCodec codec(1);
  MonoSignal impulse = MonoSignal::Zero(4800);
  impulse[0] = 1.0;
  codec.add_mono_source("s", impulse, {0.3, 0.1, 2.0});
  const AmbisonicSignalF dry = codec.process();
  // A 6 by 3 by 8 room has volume 144. It has one wall at 0.9 and 0.05 as the third argument.
  codec.set_room_model({6, 3, 8}, {{"left", 0.9}}, 0.05);
  EXPECT_DOUBLE_EQ(codec.room()->volume, 144.0);
  const PoolStats before = get_memory_pool().get_stats();
  const AmbisonicSignalF wet = codec.process();
  const PoolStats after = get_memory_pool().get_stats();
  ASSERT_EQ(wet.rows(), 4);
  ASSERT_EQ(wet.cols(), 4800);
  EXPECT_FALSE(wet.isApprox(dry));
  // Reflections and tail still pass through the limiter, so the output stays at or below 0.99.
  EXPECT_LE(wet.cwiseAbs().maxCoeff(), 0.99f + 1e-6f);
  EXPECT_EQ(after.active_buffers, 0);
  // The output and the reflection sum; reflections need no buffers of their own.
  EXPECT_EQ(after.cache_hits - before.cache_hits, 2);
  // Every acquisition made during process() is matched by a release.
  EXPECT_EQ(after.releases - after.acquisitions, before.releases - before.acquisitions);
}

TEST(QIROCodecProcess, RoomMixCarriesTheDirectSoundOnce) {
  QIROCodec codec(1);
  MonoSignal audio = MonoSignal::LinSpaced(2400, -0.5, 0.5);
  audio[100] = 0.5;
  codec.add_mono_source("s", audio, {0.3, 0.1, 2.0});
  const AmbisonicSignalF dry = codec.process();
  ASSERT_LT(dry.cwiseAbs().maxCoeff(), 0.4f);  // a doubled mix would still not be limited

  // Silent walls and no tail: the room adds nothing.
  const ReflectionCoefficients silent{{"left", 0.0},    {"right", 0.0}, {"floor", 0.0},
                                      {"ceiling", 0.0}, {"front", 0.0}, {"back", 0.0}};
  // All-zero reflection coefficients and 0 as the third argument must reproduce the dry mix
  // exactly.
  codec.set_room_model({6, 3, 8}, silent, 0.0);
  EXPECT_EQ(codec.process(), dry);

  // One reflecting wall: the dry mix plus that wall's reflections alone.
  const ReflectionCoefficients left_only{{"left", 0.9},    {"right", 0.0}, {"floor", 0.0},
                                         {"ceiling", 0.0}, {"front", 0.0}, {"back", 0.0}};
  codec.set_room_model({6, 3, 8}, left_only, 0.0);
  AmbisonicSignalF expected = dry;
  // The expected wet mix is the dry mix plus add_early_reflections for the left wall alone. Those
  // reflections are computed from the source's layer at its Cartesian position, and the direct
  // sound is not added again.
  add_early_reflections(*codec.layer("s"), convert_to_cartesian({0.3, 0.1, 2.0}), {6, 3, 8}, left_only, 48000, 1.0,
                        expected);
  EXPECT_TRUE(codec.process().isApprox(expected, 1e-6f));
}

TEST(QIROCodecRendering, RotateUsesTheFacadesNormalization) {
  for (AmbisonicNormalization scheme :
       {AmbisonicNormalization::SN3D, AmbisonicNormalization::N3D, AmbisonicNormalization::FUMA}) {
    const QIROCodec codec(2, 48000, scheme);
    AmbisonicSignal ahead(9, 1);
    // A harmonics column for azimuth 0 in the codec's own scheme. Rotating it by pi/2 must give
    // the column for azimuth pi/2 in that same scheme.
    ahead.col(0) = compute_all_spherical_harmonics(2, 0.0, std::numbers::pi / 2, scheme);
    const Eigen::VectorXd right =
        compute_all_spherical_harmonics(2, std::numbers::pi / 2, std::numbers::pi / 2, scheme);
    EXPECT_LT((codec.rotate(ahead, std::numbers::pi / 2, 0, 0).col(0) - right).cwiseAbs().maxCoeff(), 1e-12)
        << normalization_name(scheme);
  }
}

TEST(QIROCodecFiles, SaveSkipsMutedAndLoadTakesOverTheFile) {
  testing::TempDir dir;
  const auto path = dir / "scene.qiro";
  {
    QIROCodec codec(1, 44100);
    codec.add_mono_source("voice", MonoSignal::Constant(40, 0.25), {0.0, 0.0, 1.0});
    codec.add_ambisonic_layer("bed", constant_layer(60, 0.1, 4), ValueMap{{"name", "bed"}, {"gain", 0.5}});
    codec.add_ambisonic_layer("hidden", constant_layer(60, 0.1, 4));
    codec.mute_source("hidden");
    // The muted layer is left out of the file.
    codec.save_to_file(path);
  }
  const QIROFileReader reader(path);
  EXPECT_EQ(reader.get_layer_names(), (std::vector<std::string>{"voice", "bed"}));
  // Gain is dropped from the saved metadata, as it is from layer_metadata.
  EXPECT_EQ(json_dumps(reader.get_layer_metadata("bed")), R"({"name": "bed", "type": "ambisonic_layer"})");

  // The loading codec starts with a different order, rate and normalization, and with layers of
  // its own.
  QIROCodec loaded(3, 48000, AmbisonicNormalization::N3D);
  loaded.add_mono_source("voice", MonoSignal::Constant(10, 0.5), {0.0, 0.0, 1.0});
  loaded.add_ambisonic_layer("old", constant_layer(10, 0.1));
  ScopedCodecLevel info(Level::Info);
  ScopedLogCapture capture;
  loaded.load_from_file(path);
  EXPECT_TRUE(capture.contains(Level::Info, "Loaded QIRO file: " + path.string() + " with 2 layers"));
  // Order, rate and channel count come from the file. Normalization stays N3D, and the earlier
  // layers are replaced by the file's.
  EXPECT_EQ(loaded.order(), 1);
  EXPECT_EQ(loaded.sample_rate(), 44100);
  EXPECT_EQ(loaded.n_channels(), 4);
  EXPECT_EQ(loaded.normalization(), AmbisonicNormalization::N3D);
  EXPECT_EQ(loaded.layer_ids(), (std::vector<std::string>{"voice", "bed"}));
  EXPECT_EQ(loaded.layer("bed")->cols(), 60);
  // Sample 59 of the 40-sample voice layer exists after loading and is zero.
  EXPECT_NEAR((*loaded.layer("voice"))(0, 59), 0.0, 1e-12);  // padded to the file's length
  EXPECT_EQ(json_dumps(Value(*loaded.layer_metadata("voice"))),
            R"({"position": [0.0, 0.0, 1.0], "type": "mono_source"})");
  EXPECT_TRUE(loaded.source("voice").has_value());  // sources are left as they were
}

TEST(QIROCodecFiles, FailedLoadLeavesTheSceneAlone) {
  testing::TempDir dir;
  // Bytes that do not form a valid header make the load throw std::invalid_argument.
  testing::write_bytes(dir / "bad.qiro", "NOPE and more bytes than a header holds");
  QIROCodec codec;
  codec.add_ambisonic_layer("keep", constant_layer(10, 0.1));
  EXPECT_THROW(codec.load_from_file(dir / "bad.qiro"), std::invalid_argument);
  // The scene keeps its one layer after the failed load.
  EXPECT_EQ(codec.layer_ids(), std::vector<std::string>{"keep"});
}

TEST(QIROCodecRendering, BinauralizeLoadsSyntheticDatabaseOnce) {
  QIROCodec codec;
  AmbisonicSignal signal = AmbisonicSignal::Zero(16, 500);
  signal(0, 0) = 1.0;
  ScopedCodecLevel info(Level::Info);
  ScopedLogCapture capture;
  const StereoSignal out = codec.binauralize(signal);
  EXPECT_EQ(out.rows(), 2);
  EXPECT_EQ(out.cols(), 500);
  // An impulse on omni renders with a 0.99 peak.
  EXPECT_NEAR(out.cwiseAbs().maxCoeff(), 0.99, 1e-12);
  ASSERT_NE(codec.hrtf_database(), nullptr);
  codec.binauralize(signal);
  int notes = 0;
  // The synthetic-database note appears once across two calls, so the database is loaded once and
  // then kept.
  for (const auto& m : capture.messages()) notes += m == "Using synthetic HRTF database for binauralization";
  EXPECT_EQ(notes, 1);

  // Replacing the renderer by name sets NEAREST interpolation and leaves nearfield compensation
  // on.
  codec.set_binaural_renderer(std::string("default"), HRTFInterpolationMethod::NEAREST);
  EXPECT_EQ(codec.binaural_renderer()->interpolation_method, HRTFInterpolationMethod::NEAREST);
  EXPECT_TRUE(codec.binaural_renderer()->nearfield_compensation);
  // Zero rotation angles give back the signal.
  EXPECT_TRUE(codec.rotate(signal, 0, 0, 0).isApprox(signal));
}

TEST(QIROCodecRendering, MeasuredHeadFromAPathRendersAtTheCodecsRateAndNormalization) {
  // QIRO_SOURCE_DIR is joined at compile time with the path of a SOFA file from the test data.
  const std::string sofa = QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa";
  QIROCodec codec(1, 44100, AmbisonicNormalization::N3D);
  codec.set_binaural_renderer(sofa);
  ASSERT_NE(codec.hrtf_database(), nullptr);
  // The measured head is loaded at the codec's rate of 44100.
  EXPECT_EQ(codec.hrtf_database()->sample_rate, 44100);
  EXPECT_EQ(codec.hrtf_database()->convention, "SimpleFreeFieldHRIR");
  std::vector<double> impulse(300, 0.0);
  impulse[3] = 1.0;
  const AmbisonicSignal signal =
      encode_mono_source(std::span<const double>(impulse), {0.7, 0.1, 1.0}, 1, AmbisonicNormalization::N3D);
  const StereoSignal out = codec.binauralize(signal);
  // After rendering, the database's harmonic filters are in the codec's N3D scheme.
  EXPECT_EQ(codec.hrtf_database()->sh_normalization, AmbisonicNormalization::N3D);
  const auto fresh = std::make_shared<HRTFData>(load_hrtf_database(sofa, 44100));
  const StereoSignal expected =
      binauralize_ambisonics(signal, fresh, true, HRTFInterpolationMethod::SPHERICAL, AmbisonicNormalization::N3D);
  EXPECT_TRUE(out.isApprox(expected, 1e-12));
  // Rendering the same signal with the default scheme differs by more than 1e-3, so the
  // normalization passed on matters.
  EXPECT_FALSE(out.isApprox(binauralize_ambisonics(signal, fresh, true), 1e-3));  // the SN3D fit renders otherwise

  try {
    // A missing file throws with its path in the message and leaves the loaded head in place.
    codec.set_binaural_renderer(std::string("/nonexistent/head.sofa"));
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot read HRTF file /nonexistent/head.sofa: no such file or directory");
  }
  EXPECT_EQ(codec.hrtf_database()->convention, "SimpleFreeFieldHRIR");  // the head in use stays
}

TEST(QIROCodecFrames, ProcessFrameAppliesUpdatesAndReturnsSilence) {
  QIROCodec codec(1);
  codec.add_mono_source("s", MonoSignal::Constant(30, 0.5), {0.0, 0.0, 1.0});
  codec.add_ambisonic_layer("layer", constant_layer(30, 0.1, 4));
  FrameData frame;
  // The fields are position, gain and muted, in that order, as the checks below bear out.
  frame.sources.set("s", FrameSourceUpdate{SphericalCoord{1.0, 0.0, 2.0}, 0.3, true});
  frame.sources.set("layer", FrameSourceUpdate{std::nullopt, 0.2, true});  // not a source: skipped
  frame.sources.set("ghost", FrameSourceUpdate{SphericalCoord{0, 0, 1}, std::nullopt, std::nullopt});
  frame.listener_orientation = Vector3{0.1, 0.2, 0.3};
  const AmbisonicSignalF out = codec.process_frame(frame);
  // process_frame returns a silent 4 by 1024 block after applying the updates, whatever the
  // sources contain.
  EXPECT_EQ(out, AmbisonicSignalF::Zero(4, 1024));
  EXPECT_EQ(codec.source("s")->position, (SphericalCoord{1.0, 0.0, 2.0}));
  EXPECT_DOUBLE_EQ(codec.layer_state("s")->gain, 0.3);
  EXPECT_TRUE(codec.layer_state("s")->muted);
  // The update for a plain ambisonic layer is skipped, so its muted flag stays false. The unknown
  // id is skipped without error.
  EXPECT_FALSE(codec.layer_state("layer")->muted);
  EXPECT_EQ(codec.listener_orientation(), (Vector3{0.1, 0.2, 0.3}));
}

TEST(QIROCodecRealtime, OneLoopCallbackErrorsAreLoggedAndLoopGoesOn) {
  QIROCodec codec(1);
  codec.add_mono_source("s", MonoSignal::Constant(30, 0.5), {0.0, 0.0, 1.0});
  std::mutex mutex;
  std::set<std::thread::id> threads;
  int frames = 0;
  ScopedLogCapture capture;
  // Records the calling thread and frame count under the mutex. The first frame throws, to show
  // that an exception does not end the loop.
  const auto callback = [&](const AmbisonicSignalF& frame) {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    ++frames;
    EXPECT_EQ(frame.cols(), 1024);
    if (frames == 1) throw std::runtime_error("callback failed");
  };
  codec.start_realtime_processing(callback);
  // A second start while running must not spawn another thread; the single id in threads confirms
  // it.
  codec.start_realtime_processing(callback);
  EXPECT_TRUE(codec.realtime_running());
  FrameData mute;
  mute.sources.set("s", FrameSourceUpdate{std::nullopt, std::nullopt, true});
  // An empty frame, an empty optional and a muting frame are queued in that order, and the test
  // waits until two frames have reached the callback.
  codec.processing_queue().put(FrameData{});
  codec.processing_queue().put(std::nullopt);
  codec.processing_queue().put(mute);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return frames == 2;
  }));
  codec.stop_realtime_processing();
  EXPECT_FALSE(codec.realtime_running());
  EXPECT_TRUE(capture.contains(Level::Error, "Error in processing thread: callback failed"));
  EXPECT_EQ(threads.size(), 1u);
  // The mute frame was applied before stop returned.
  EXPECT_TRUE(codec.layer_state("s")->muted);

  // Frames queued while stopped stay queued.
  codec.processing_queue().put(FrameData{});
  // With the loop stopped, nothing drains the queue.
  EXPECT_EQ(codec.processing_queue().size(), 1u);
}

TEST(QIROCodecRealtime, StopThatTimesOutThenStartWaitsForTheOldLoop) {
  QIROCodec codec(1);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // The first call signals that it is inside the callback, then blocks until release is set,
  // holding the loop busy.
  codec.start_realtime_processing([&](const AmbisonicSignalF&) {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  codec.processing_queue().put(FrameData{});
  entered.get_future().wait();
  ScopedLogCapture capture;
  codec.stop_realtime_processing();  // the callback is still busy: gives up after 1 s
  // The timeout is reported as a warning that names its 1.0 s limit.
  EXPECT_TRUE(capture.contains(Level::Warning, "Processing thread did not stop within 1.0 s"));

  // Releases the old callback 50 ms later, while start below is waiting for the old loop to
  // finish.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  // calls already stands at 1 from the blocked call, so reaching 2 means the new loop ran the new
  // callback once.
  codec.start_realtime_processing([&](const AmbisonicSignalF&) { ++calls; });
  releaser.join();
  codec.processing_queue().put(FrameData{});
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
  // The destructor stops and joins the running loop.
}

}  // namespace
}  // namespace qiro::codec
