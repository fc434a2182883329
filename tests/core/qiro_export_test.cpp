/*
 * Tests the QIRO export functions from end to end by writing real files into a temporary directory
 * and reading them back with QIROFileReader. Each input buffer is reduced to mono by averaging its
 * channels and encoded as with encode_mono_source. It is then stored as 32-bit floats, so most
 * checks compare against that encoder's output cast to float. Other tests cover file naming,
 * default circle placement, padding to the longest layer, per-layer and distance gain, metadata
 * key order, log messages and the handling of out-of-range samples. They also check that writer
 * failures leave no file and no thread behind.
 */
#include "core/qiro_export.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/base/mono_reduction.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/io.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace qiro {
namespace {

using codec::QIROFileReader;
using qiro::testing::TempDir;

// Produces a sine of amplitude 0.5, where frequency is in radians per sample, so 0.01 completes a
// cycle in about 628 frames.
std::vector<double> wave(std::size_t frames, double frequency, double phase = 0.0) {
  std::vector<double> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = 0.5 * std::sin(frequency * static_cast<double>(i) + phase);
  return out;
}

AudioBufferPtr mono(std::size_t frames, double frequency = 0.01) {
  return AudioBuffer::make_1d(wave(frames, frequency));
}

// Frames x channels where channel c holds wave(frames, 0.01 * (c + 1)).
AudioBufferPtr multichannel(std::size_t frames, std::size_t channels) {
  // Interleaved layout is frame-major: sample i of channel c sits at index i * channels + c.
  std::vector<double> interleaved(frames * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const auto w = wave(frames, 0.01 * static_cast<double>(c + 1));
    for (std::size_t i = 0; i < frames; ++i) interleaved[i * channels + c] = w[i];
  }
  return AudioBuffer::make(std::move(interleaved), channels);
}

// The metadata is serialised to JSON text so that tests can check key order and number formatting,
// not just values.
std::string metadata_json(const QIROFileReader& reader, const std::string& layer) {
  return json_dumps(reader.get_layer_metadata(layer));
}

// The suffix check is case-sensitive: only a lowercase ".qiro" is recognised, so "scene.QIRO" gets
// ".qiro" appended.
TEST(SaveAudioAsQiro, FileNameSuffix) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"scene", "scene.qiro"}, {"scene.qiro", "scene.qiro"}, {"scene.QIRO", "scene.QIRO.qiro"}};
  for (const auto& [given, written] : cases) {
    const std::string result = save_audio_as_qiro(mono(10), (dir / given).string());
    EXPECT_EQ(result, (dir / written).string());
    EXPECT_TRUE(std::filesystem::exists(result));
  }
}

// The samples every layer is encoded from: each frame's channels averaged.
std::vector<double> averaged(const AudioBufferPtr& audio) { return reduce_to_mono(audio)->to_double(); }

// A single buffer, rather than a layer map, becomes one layer named "main" at the origin. Its
// 48000 frames give a duration of 1.0 at the default rate of 48000.
TEST(SaveAudioAsQiro, SingleStereoArrayBecomesMainOfItsAveragedChannels) {
  TempDir dir;
  const AudioBufferPtr stereo = multichannel(48000, 2);
  const QIROFileReader reader(save_audio_as_qiro(stereo, (dir / "s").string(), std::nullopt, {}, 1));
  EXPECT_EQ(reader.get_layer_names(), std::vector<std::string>{"main"});
  EXPECT_EQ(metadata_json(reader, "main"), R"({"position": [0, 0, 0], "type": "main", "duration": 1.0})");
  const auto mono = averaged(stereo);
  const codec::AmbisonicSignal expected = codec::encode_mono_source(std::span<const double>(mono), {0, 0, 0}, 1);
  // The reader returns floats, so the double-precision encoding is cast before the exact
  // comparison.
  EXPECT_EQ(reader.read_layer("main"), expected.cast<float>());
}

// A stereo file with sound on one side only is heard, whichever side: both
// give the same layer, at half the level of the same sound in a mono file.
// Identical channels give exactly the mono file's layer, in 64 and 32 bits.
TEST(SaveAudioAsQiro, StereoIsTheAverageOfItsChannels) {
  const std::vector<double> tone = wave(1000, 0.05);
  // Builds an interleaved stereo buffer with the tone on the chosen sides and silence on the rest.
  const auto stereo_of = [&](bool left, bool right) {
    std::vector<double> interleaved;
    for (const double x : tone) {
      interleaved.push_back(left ? x : 0.0);
      interleaved.push_back(right ? x : 0.0);
    }
    return interleaved;
  };
  // Converts to float so that the 32-bit input path is exercised with the same tone.
  const auto as_float = [](const std::vector<double>& samples) {
    return std::vector<float>(samples.begin(), samples.end());
  };
  LayerAudioMap layers;
  layers.set("mono", AudioBuffer::make_1d(tone));
  layers.set("left only", AudioBuffer::make(stereo_of(true, false), 2));
  layers.set("right only", AudioBuffer::make(stereo_of(false, true), 2));
  layers.set("both", AudioBuffer::make(stereo_of(true, true), 2));
  layers.set("mono 32", AudioBuffer::make(as_float(tone), 1));
  layers.set("both 32", AudioBuffer::make(as_float(stereo_of(true, true)), 2));
  LayerPositionMap positions;
  // All layers share one position, so their encodings differ only through their audio.
  for (const auto& [name, audio] : layers) positions.set(name, Value::position(1.0, 0.5, 2.0));
  TempDir dir;
  const QIROFileReader reader(save_audio_as_qiro(layers, (dir / "sides").string(), positions, {}, 3));

  const codec::AmbisonicSignalF mono = reader.read_layer("mono");
  const codec::AmbisonicSignalF left = reader.read_layer("left only");
  // The one-sided layer must not come out near silent: its first row peaks above 0.05, while the
  // tone's amplitude is 0.5.
  EXPECT_GT(left.row(0).cwiseAbs().maxCoeff(), 0.05f);
  EXPECT_EQ(left, reader.read_layer("right only"));
  // Averaging x with 0 halves it, so the layer is the mono layer at half level.
  EXPECT_TRUE(left.isApprox(mono * 0.5f, 1e-6f));
  // (x + x) / 2 is exactly x in floating point, so identical channels reproduce the mono layer bit
  // for bit.
  EXPECT_EQ(reader.read_layer("both"), mono);
  EXPECT_EQ(reader.read_layer("both 32"), reader.read_layer("mono 32"));
}

// One layout under test: the shared input buffer and whether distance gain is enabled.
struct GainCase {
  const char* name;
  AudioBufferPtr audio;
  bool distance_gain;
};

class LayerGain : public ::testing::TestWithParam<GainCase> {};

// A layer's gain scales every sample it writes, padding included, and
// leaves the audio it reads as it was.
TEST_P(LayerGain, ScalesEveryEncodedSample) {
  const GainCase& c = GetParam();
  const std::vector<double> before = c.audio->to_double();
  // The declared frame count exceeds the audio by 100, so each layer also carries 100 frames of
  // padding.
  const std::size_t frames = c.audio->frames() + 100;  // padded by the writer
  StreamedLayers layers;
  for (const auto& [name, gain] : {std::pair{"unit", 1.0}, std::pair{"quarter", 0.25}}) {
    // Both layers stream the same buffer and differ only in gain, 1 or 0.25.
    layers.push_back({name, frames, [audio = c.audio] { return audio; }, gain});
  }
  LayerPositionMap positions{{"unit", Value::position(0.5, 1.0, 3.0)}, {"quarter", Value::position(0.5, 1.0, 3.0)}};
  TempDir dir;
  const QIROFileReader reader(
      save_streamed_audio_as_qiro(layers, (dir / "gain").string(), positions, {}, 3, 48000, c.distance_gain));

  const codec::AmbisonicSignalF unit = reader.read_layer("unit");
  EXPECT_GT(unit.cwiseAbs().maxCoeff(), 0.01f);
  // Scaling by 0.25 is exact in binary floating point, so exact equality holds even on the padding
  // columns.
  EXPECT_EQ(reader.read_layer("quarter"), unit * 0.25f);
  // The gain must be applied to the encoded output, not to the shared input buffer.
  EXPECT_EQ(c.audio->to_double(), before);
  // A gain of 1 writes what the unscaled export writes.
  const QIROFileReader plain(save_audio_as_qiro(LayerAudioMap{{"unit", c.audio}}, (dir / "plain").string(), positions,
                                                {}, 3, 48000, {10, 5, 10}, c.distance_gain));
  // Only the first frames columns are compared, because the streamed layer has 100 more padded
  // columns than the plain export.
  EXPECT_EQ(plain.read_layer("unit").leftCols(static_cast<Eigen::Index>(c.audio->frames())),
            unit.leftCols(static_cast<Eigen::Index>(c.audio->frames())));
}

// Covers a 1-D buffer, multichannel buffers, and a 32-bit single-column buffer, with and without
// distance gain. Each instance is named after its name field.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayerGain,
    ::testing::Values(GainCase{"Mono", mono(500), false}, GainCase{"MonoWithDistanceGain", mono(500), true},
                      GainCase{"Stereo", multichannel(500, 2), false},
                      GainCase{"SixChannelsWithDistanceGain", multichannel(500, 6), true},
                      GainCase{"Float32Column", AudioBuffer::make(std::vector<float>(500, 0.375f), 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without positions, the layers are spread over a circle of radius 3 in the x-z plane in insertion
// order, 90 degrees apart. The loop relies on get_layer_names returning a, b, c, d in that order.
TEST(SaveAudioAsQiro, CirclePlacementAndPartialPositions) {
  TempDir dir;
  LayerAudioMap layers;
  for (const char* name : {"a", "b", "c", "d"}) layers.set(name, mono(100));
  const QIROFileReader circle(save_audio_as_qiro(layers, (dir / "c").string()));
  const double expected[4][3] = {{3, 0, 0}, {0, 0, 3}, {-3, 0, 0}, {0, 0, -3}};
  int i = 0;
  for (const auto& name : circle.get_layer_names()) {
    const auto& position = circle.get_layer_metadata(name).get("position")->as_list();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(position[static_cast<std::size_t>(k)].to_double(), expected[i][k], 1e-12);
    ++i;
  }
  // Computed coordinates serialise as reals ("3.0", "0.0"), while the y coordinate, which is never
  // computed, stays the integer 0.
  EXPECT_EQ(json_dumps(*circle.get_layer_metadata("a").get("position")), "[3.0, 0, 0.0]");

  // Once any position map is given, even an empty one, layers missing from it sit at the origin
  // instead of on the circle.
  LayerPositionMap some{{"b", Value::position(2.0, 0.0, 1.5)}};
  const QIROFileReader partial(save_audio_as_qiro(layers, (dir / "p").string(), some));
  EXPECT_EQ(json_dumps(*partial.get_layer_metadata("a").get("position")), "[0, 0, 0]");
  EXPECT_EQ(json_dumps(*partial.get_layer_metadata("b").get("position")), "[2.0, 0.0, 1.5]");
  const QIROFileReader empty(save_audio_as_qiro(layers, (dir / "e").string(), LayerPositionMap{}));
  EXPECT_EQ(json_dumps(*empty.get_layer_metadata("d").get("position")), "[0, 0, 0]");
}

// Layers of 300, 200 and 100 frames are padded to the longest, so the file holds 300 samples. Each
// layer's duration still comes from its own length, as in 200 / 48000.
TEST(SaveAudioAsQiro, ReducesToMonoAndPadsToTheLongest) {
  TempDir dir;
  LayerAudioMap layers;
  layers.set("six", multichannel(300, 6));
  layers.set("column", AudioBuffer::make(wave(200, 0.01), 1));
  std::vector<float> f32(100, 0.25f);
  layers.set("float", AudioBuffer::make(std::move(f32), 1));
  LayerPositionMap positions{
      {"six", Value::position(1, 0, 0)}, {"column", Value::position(0, 1, 0)}, {"float", Value::position(0, 0, 1)}};
  const QIROFileReader reader(save_audio_as_qiro(layers, (dir / "r").string(), positions, {}, 2));
  EXPECT_EQ(reader.get_file_info().n_samples, 300u);
  EXPECT_EQ(reader.get_layer_metadata("column").get("duration")->as_real(), 200.0 / 48000);
  const auto six = averaged(layers.at("six"));
  // The direction +x is encoded as spherical {pi/2, 0, 1} and +y as {0, pi/2, 1}, so the second
  // spherical coordinate is elevation and y points up.
  EXPECT_EQ(reader.read_layer("six"),
            codec::encode_mono_source(std::span<const double>(six), {std::numbers::pi / 2, 0, 1}, 2).cast<float>());
  const codec::AmbisonicSignalF column = reader.read_layer("column");
  const auto column_audio = wave(200, 0.01);
  EXPECT_EQ(
      column.leftCols(200),
      codec::encode_mono_source(std::span<const double>(column_audio), {0, std::numbers::pi / 2, 1}, 2).cast<float>());
  // The 100 padded frames of the shorter layer are exact silence.
  EXPECT_EQ(column.rightCols(100).cwiseAbs().maxCoeff(), 0.0f);
  // The 32-bit constant 0.25 is read as a double, encoded, and cast back, so row 0 equals 0.25
  // times the constant first-row coefficient.
  EXPECT_FLOAT_EQ(reader.read_layer("float")(0, 50), static_cast<float>(0.25 * 0.28209479177387814));
}

// The 100-frame slice starting at frame 100 must be encoded from its own first frame, not from the
// parent buffer's start.
TEST(SaveAudioAsQiro, SlicedBufferStartsAtItsOwnFirstFrame) {
  TempDir dir;
  const AudioBufferPtr slice = multichannel(300, 2)->slice(100, 200);
  const QIROFileReader reader(save_audio_as_qiro(slice, (dir / "slice").string(), std::nullopt, {}, 1));
  const auto mono = averaged(slice);
  EXPECT_EQ(reader.read_layer("main"),
            codec::encode_mono_source(std::span<const double>(mono), {0, 0, 0}, 1).cast<float>());
}

// With distance gain, the layer at distance 4 is scaled by 1/4 = 0.25. The layer at 0.5 would get
// 1/0.5 = 2 but gets 1.5, so the gain is capped at 1.5 for near sources.
TEST(SaveAudioAsQiro, DistanceGain) {
  TempDir dir;
  LayerAudioMap layers;
  layers.set("far", mono(50));
  layers.set("near", mono(50));
  LayerPositionMap positions{{"far", Value::position(0, 0, 4)}, {"near", Value::position(0, 0, 0.5)}};
  const QIROFileReader plain(save_audio_as_qiro(layers, (dir / "plain").string(), positions, {}, 1));
  const QIROFileReader gained(
      save_audio_as_qiro(layers, (dir / "gain").string(), positions, {}, 1, 48000, {10, 5, 10}, true));
  EXPECT_TRUE(gained.read_layer("far").isApprox(plain.read_layer("far") * 0.25f, 1e-6f));
  EXPECT_TRUE(gained.read_layer("near").isApprox(plain.read_layer("near") * 1.5f, 1e-6f));
}

// Keys come in a fixed order: position, type (default is the layer name), duration, then the scene
// keys in insertion order. At a rate of 48, 600 frames last 12.5 seconds.
TEST(SaveAudioAsQiro, MetadataKeysInOrderAndCallerOverrides) {
  TempDir dir;
  LayerAudioMap layers;
  layers.set("Birds", mono(600));
  LayerPositionMap positions{{"Birds", Value::position(2.0, 0.0, 1.5)}};
  ValueMap scene{{"title", "forest"},
                 {"created_by", "QIRO Studio"},
                 {"listener_spawn_position", Value::tuple({0, 0, 0})},
                 {"source_count", 3},
                 {"creation_time", "2026-01-31 14:05:09"}};
  const QIROFileReader reader(save_audio_as_qiro(layers, (dir / "forest").string(), positions, scene, 1, 48));
  EXPECT_EQ(metadata_json(reader, "Birds"),
            R"({"position": [2.0, 0.0, 1.5], "type": "Birds", "duration": 12.5, "title": "forest", )"
            R"("created_by": "QIRO Studio", "listener_spawn_position": [0, 0, 0], "source_count": 3, )"
            R"("creation_time": "2026-01-31 14:05:09"})");
  // A "type" entry in the scene metadata replaces the default type, and it keeps type's place in
  // the key order.
  const QIROFileReader typed(
      save_audio_as_qiro(layers, (dir / "typed").string(), positions, ValueMap{{"type", "ambience"}}, 1, 48));
  EXPECT_EQ(metadata_json(typed, "Birds"), R"({"position": [2.0, 0.0, 1.5], "type": "ambience", "duration": 12.5})");
}

// The shape is logged as frames and channels for a multichannel buffer, and as (frames,) for a 1-D
// one. Durations are printed to two decimals: 600 / 48 = 12.50 s.
TEST(SaveAudioAsQiro, LogsEachLayer) {
  TempDir dir;
  log::ScopedLogCapture capture;
  LayerAudioMap layers;
  layers.set("Birds", multichannel(600, 2));
  layers.set("Rain", mono(300));
  save_audio_as_qiro(layers, (dir / "log").string(), std::nullopt, {}, 1, 48);
  EXPECT_TRUE(capture.contains(log::Level::Info, "Processing layer 'Birds': shape=(600, 2), duration=12.50s"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Processing layer 'Rain': shape=(300,), duration=6.25s"));
}

// Each kind of input is logged with its own reduction message. A 1-D buffer is "Already mono", a
// frames x 1 buffer is "Preserved mono", and wider buffers are averaged.
TEST(SaveAudioAsQiro, LogsTheReducedShapeAndPosition) {
  struct Case {
    AudioBufferPtr audio;
    std::string reduction;
  };
  const Case cases[] = {
      {mono(40), "Already mono: shape=(40,)"},
      {multichannel(40, 1), "Preserved mono: shape=(40,)"},
      {multichannel(40, 2), "Averaged 2 channels to mono: shape=(40,)"},
      {multichannel(40, 6), "Averaged 6 channels to mono: shape=(40,)"},
  };
  TempDir dir;
  // Debug messages are only captured once this logger's level is lowered. The level is restored at
  // the end so later tests see the default.
  log::set_level("core.qiro_export", log::Level::Debug);
  for (const Case& c : cases) {
    log::ScopedLogCapture capture;
    // Coordinates are logged with one decimal, so (0, 2, 0) appears as (0.0, 2.0, 0.0).
    save_audio_as_qiro(c.audio, (dir / "reduced").string(), LayerPositionMap{{"main", Value::position(0, 2, 0)}});
    EXPECT_TRUE(capture.contains(log::Level::Debug, c.reduction)) << c.reduction;
    EXPECT_TRUE(capture.contains(log::Level::Debug, "Position: (0.0, 2.0, 0.0)"));
  }
  log::set_level("core.qiro_export", log::Level::Info);
}

// 64-bit audio may hold values no 32-bit float can: they are written as 0,
// never as infinities, and counted; every other sample is written as usual.
TEST(SaveAudioAsQiro, SamplesBeyondTheFloatRangeAreWrittenAsZeroAndCounted) {
  TempDir dir;
  // 1e300 and -1e300 exceed the float range, while 1e38 lies inside it.
  const std::vector<double> samples = {0.25, 1e300, -1e300, 0.5, 1e38, -0.75};
  log::ScopedLogCapture capture;
  const QIROFileReader reader(save_audio_as_qiro(AudioBuffer::make_1d(samples), (dir / "loud").string(),
                                                 LayerPositionMap{{"main", Value::position(1, 0, 1)}}, {}, 1));
  // The expectation is encoded in double and cast, and the cast turns out-of-range values into
  // infinities. Their count is the number the warning must report.
  codec::AmbisonicSignalF expected =
      codec::encode_mono_source(std::span<const double>(samples), codec::convert_to_spherical({1, 0, 1}), 1)
          .cast<float>();
  const auto beyond = (!expected.array().isFinite()).count();
  EXPECT_GE(beyond, 4);  // 1e300 and -1e300 on the channels with a gain
  // Replacing the infinities with 0 mirrors what the writer stores.
  expected = expected.unaryExpr([](float v) { return std::isfinite(v) ? v : 0.0F; });

  EXPECT_EQ(reader.read_layer("main"), expected);
  EXPECT_TRUE(capture.contains(log::Level::Warning,
                               fmt::format("Layer 'main': {} encoded samples were not finite (beyond the 32-bit float "
                                           "range); they were written as 0",
                                           beyond)));
}

// Each call fails for a different reason: a string instead of a position, an audio buffer in the
// metadata, a missing parent directory (a system error), and an infinite streamed gain. None of
// them may leave a file or scratch file behind.
TEST(SaveAudioAsQiro, ErrorsLeaveNoFile) {
  TempDir dir;
  LayerAudioMap layers;
  layers.set("a", mono(10));
  EXPECT_THROW(save_audio_as_qiro(layers, (dir / "bad").string(), LayerPositionMap{{"a", Value("left")}}),
               std::invalid_argument);
  ValueMap unserialisable{{"audio", Value(mono(2))}};
  EXPECT_THROW(save_audio_as_qiro(layers, (dir / "bad").string(), std::nullopt, unserialisable), std::invalid_argument);
  EXPECT_THROW(save_audio_as_qiro(layers, (dir / "missing" / "x").string()), std::system_error);
  const StreamedLayers unbounded{{"a", 10, [] { return mono(10); }, std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(save_streamed_audio_as_qiro(unbounded, (dir / "bad").string()), std::invalid_argument);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Several megabytes of output, so that a failure after N bytes falls while
// later chunks are still being encoded.
TEST(SaveAudioAsQiro, WriterFailuresLeaveNoFileAndNoThread) {
  // Each case names the injected failure, the error code expected, and the message prefix that
  // must be followed by the target path.
  struct FaultCase {
    const char* name;
    FileFaultInjector::Plan plan;
    std::errc code;
    const char* message_start;
  };
  const FaultCase cases[] = {
      {"open", {.fail_open = true}, std::errc::permission_denied, "Cannot create "},
      {"first chunk", {.fail_after_bytes = 1000}, std::errc::no_space_on_device, "Cannot write "},
      {"after 5 MB", {.fail_after_bytes = 5'000'000}, std::errc::no_space_on_device, "Cannot write "},
      {"rename", {.fail_rename = true}, std::errc::permission_denied, "Cannot replace "},
  };
  LayerAudioMap layers;
  // Two layers of one second each give enough data for the 5 MB failure to land mid-write, as the
  // comment above the test requires.
  layers.set("a", mono(48000));
  layers.set("b", multichannel(48000, 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = (dir / "scene.qiro").string();
    // The thread count is taken before the call so that any encoder threads still running after
    // the failure are detected.
    const std::size_t threads_before = testing::thread_count();
    FileFaultInjector fault(c.plan);
    try {
      save_audio_as_qiro(layers, target);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.code);
      // rfind with position 0 succeeds only at index 0, so this is a starts-with test for the
      // prefix followed by the target path.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start + target, 0), 0u) << e.what();
    }
    EXPECT_EQ(testing::thread_count_settled_at(threads_before), threads_before);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace qiro
