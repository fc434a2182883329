// The real-time spatial engine driven through a fake output backend: the gain
// rules, the limiter, the render path, loading, the stream life cycle and the
// records the callback raises.
#include "core/native_spatial_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <tuple>
#include <vector>

#include "core/base/logging.h"
#include "support/fake_audio_output.h"
#include "support/tone_analysis.h"

namespace qiro {
namespace {

using log::Level;
using log::ScopedLogCapture;

// ---------------------------------------------------------------- gains

struct GainCase {
  // One row of the gain table: where the source is, where the listener stands and faces, and the
  // gain expected in each ear.
  const char* label;
  Vec3 source;
  ListenerPose listener;
  double left;
  double right;
};

class EarGainTest : public ::testing::TestWithParam<GainCase> {};

// The tolerance of 5e-5 covers table values given to four places, such as 0.3333 for a source 3 m
// to the right.
TEST_P(EarGainTest, MatchesTheGainTable) {
  const GainCase& c = GetParam();
  // spatial_ear_gains is called directly, without an engine, so the table checks the gain rule on
  // its own.
  const EarGains gains = spatial_ear_gains(c.source, c.listener);
  EXPECT_NEAR(gains.left, c.left, 5e-5);
  EXPECT_NEAR(gains.right, c.right, 5e-5);
}

// A listener at the origin with no turn. The cases with a pose give its position, azimuth and
// elevation.
const ListenerPose kOrigin{};

// The rows show that the near ear of a side source falls with distance (0.5 at 2 m, 0.3333 at 3 m)
// while the far ear stays at 0.01. A source 2 m ahead gets 0.25 per ear. Moving source and
// listener both by 1 m keeps the 2 m right-side gains.
INSTANTIATE_TEST_SUITE_P(
    Engine, EarGainTest,
    ::testing::Values(
        GainCase{"front", {0, 0, 2}, kOrigin, 0.25, 0.25}, GainCase{"back", {0, 0, -2}, kOrigin, 0.25, 0.25},
        GainCase{"near", {0, 0, 0.5}, kOrigin, 0.5, 0.5}, GainCase{"right", {2, 0, 0}, kOrigin, 0.01, 0.5},
        GainCase{"left", {-2, 0, 0}, kOrigin, 0.5, 0.01}, GainCase{"right_far", {3, 0, 0}, kOrigin, 0.01, 0.3333},
        GainCase{"front_right", {1, 0, 1}, kOrigin, 0.0816, 0.6036}, GainCase{"above", {0, 2, 0}, kOrigin, 0.3, 0.3},
        GainCase{"at_listener", {0, 0, 0}, kOrigin, 0.5, 0.5},
        GainCase{"listener_turned_90", {2, 0, 0}, {{0, 0, 0}, 90.0, 0.0}, 0.25, 0.25},
        GainCase{"listener_moved", {3, 0, 0}, {{1, 0, 0}, 0.0, 0.0}, 0.01, 0.5},
        GainCase{"listener_looks_up", {0, 0, 2}, {{0, 0, 0}, 0.0, 90.0}, 0.275, 0.275}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- limiter

TEST(LimitBlock, ScalesLoudBlocksAndClips) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const float k = 1.0f / 1.9f;
  const std::vector<Case> cases = {
      {{1.9f, -0.95f, 0.5f, 0.0f}, {0.9f, -0.95f * k, 0.5f * k, 0.0f}},  // peak 1.9: x / 1.9, then clip
      {{-1.0f, 0.5f}, {-0.9f, 0.5f * 0.91f}},                            // peak 1.0: x * 0.91
      {{0.9f, -0.9f, 0.3f}, {0.9f, -0.9f, 0.3f}},                        // at the threshold: unchanged
      {{0.2f, -0.1f}, {0.2f, -0.1f}},
  };
  // Each case is one block: the loudest sample sets the scale for every sample in it, as the first
  // case shows with -0.95 becoming -0.95 / 1.9.
  for (const Case& c : cases) {
    std::vector<float> block = c.in;
    limit_block(block.data(), block.size());
    ASSERT_EQ(block.size(), c.out.size());
    for (std::size_t i = 0; i < block.size(); ++i) EXPECT_NEAR(block[i], c.out[i], 1e-6) << c.in[0] << " #" << i;
  }
}

// ---------------------------------------------------------------- fixtures

AudioBufferPtr mono(std::size_t frames, double value) {
  // Every frame is the same value, so a rendered frame is that value times the ear gain.
  return AudioBuffer::make_1d(std::vector<double>(frames, value));
}

// Defaults to 2 m on the right (0.01 left, 0.5 right). Every record gets the id "id-1".
SpatialSourceData source(std::string name, AudioBufferPtr audio, Value position = Value::position(2, 0, 0)) {
  return {std::move(name), std::move(audio), std::move(position), Value("id-" + std::to_string(1))};
}

class EngineTest : public ::testing::Test {
 protected:
  testing::FakeAudioOutput fake_;
  std::vector<float> render(NativeSpatialAudioEngine& engine, std::size_t frames) {
    // Prefilled with -99 so a frame the engine failed to write would not pass for silence. Samples
    // are interleaved left, right.
    std::vector<float> block(frames * 2, -99.0f);
    engine.render(block.data(), frames);
    return block;
  }
};

// ---------------------------------------------------------------- set-up

TEST_F(EngineTest, AdoptsTheDeviceRateAndVerifiesTheOutput) {
  // The device reports 44.1 kHz while the engine asks for 48 kHz: the device rate wins and the
  // buffer size is kept.
  fake_.device = OutputDeviceInfo{"Fake Device", 44100.0};
  ScopedLogCapture capture;
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  EXPECT_EQ(engine.sample_rate(), 44100);
  EXPECT_TRUE(engine.audio_available());
  const std::vector<std::string> expected = {
      "Audio device found: Fake Device", "Adjusting sample rate from 48000Hz to device native 44100Hz",
      "Audio configured: 44100Hz, 1024 frames buffer", "Audio output verified and ready"};
  std::vector<std::string> messages = capture.messages("core.native_spatial_player");
  // Lines about the output library are dropped, as they are not part of the sequence being
  // checked.
  std::erase_if(messages, [](const std::string& m) { return m.starts_with("Audio output library"); });
  EXPECT_EQ(messages, expected);
  ASSERT_EQ(fake_.streams.size(), 1u);  // the test stream, opened and closed at once
  EXPECT_TRUE(fake_.streams[0]->closed);
  // The test stream was only opened with the chosen rate and size, never started.
  EXPECT_EQ(fake_.streams[0]->start_calls, 0);
  EXPECT_EQ(fake_.streams[0]->parameters.sample_rate, 44100.0);
  EXPECT_EQ(fake_.streams[0]->parameters.frames_per_buffer, 1024u);
}

TEST_F(EngineTest, KeepsItsRateWhenTheDeviceAgrees) {
  ScopedLogCapture capture;
  NativeSpatialAudioEngine engine(fake_, 48000, 512);
  EXPECT_EQ(engine.sample_rate(), 48000);
  // With the fake's unchanged device the requested rate stands and no adjustment is logged.
  EXPECT_FALSE(capture.contains("Adjusting sample rate"));
  EXPECT_TRUE(capture.contains(Level::Info, "Audio configured: 48000Hz, 512 frames buffer"));
}

struct UnavailableCase {
  const char* label;
  // Breaks the fake before the engine is built, so construction meets the failure.
  void (*break_output)(testing::FakeAudioOutput&);
  std::vector<std::pair<Level, std::string>> construction_records;
};

class OutputUnavailableTest : public ::testing::TestWithParam<UnavailableCase> {};

TEST_P(OutputUnavailableTest, EngineStillLoadsAndMovesButNeverPlays) {
  testing::FakeAudioOutput fake;
  GetParam().break_output(fake);
  ScopedLogCapture capture;
  NativeSpatialAudioEngine engine(fake, 48000, 1024);
  // Each case names the records construction must log; the no_device case logs both an error and a
  // warning.
  for (const auto& [level, text] : GetParam().construction_records) EXPECT_TRUE(capture.contains(level, text)) << text;
  EXPECT_FALSE(engine.audio_available());
  EXPECT_EQ(engine.sample_rate(), 48000);

  // Without output the scene still loads and the pose still updates. 48000 frames at 48 kHz give a
  // duration of 1.0 s.
  EXPECT_EQ(engine.load_sources({source("a", mono(48000, 0.1))}), 1u);
  engine.update_listener_position(1, 2, 3);
  EXPECT_EQ(engine.get_listener_position(), (Vec3{1, 2, 3}));
  EXPECT_DOUBLE_EQ(engine.get_duration(), 1.0);
  const std::size_t streams_before = fake.streams.size();
  capture.clear();
  engine.play();
  engine.play();
  // Each play attempt warns again, so the two calls give two identical lines and no stream is
  // opened.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>(2, "Cannot play: audio output not available")));
  EXPECT_TRUE(capture.contains(Level::Warning, "Cannot play: audio output not available"));
  EXPECT_EQ(fake.streams.size(), streams_before);
  EXPECT_FALSE(engine.is_playing());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, OutputUnavailableTest,
    ::testing::Values(
        UnavailableCase{"no_library",
                        [](testing::FakeAudioOutput& f) { f.is_available = false; },
                        {{Level::Warning, "Audio output not available - playback will be disabled"}}},
        UnavailableCase{"no_device",
                        [](testing::FakeAudioOutput& f) { f.device.reset(); },
                        {{Level::Error, "Failed to initialize audio output: Error querying device -1"},
                         {Level::Warning, "Audio playback will be disabled - continuing without sound"}}},
        UnavailableCase{
            "test_stream_fails",
            [](testing::FakeAudioOutput& f) { f.open_error = "Error opening OutputStream: Invalid device"; },
            {{Level::Error, "Failed to initialize audio output: Error opening OutputStream: Invalid device"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EngineTest, FailedStartMarksOutputUnavailableForGood) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  engine.load_sources({source("a", mono(4800, 0.1))});
  fake_.start_error = "Error starting stream: Device unavailable [PaErrorCode -9985]";
  ScopedLogCapture capture;
  engine.play();
  EXPECT_TRUE(capture.contains(
      Level::Error, "Failed to start playback: Error starting stream: Device unavailable [PaErrorCode -9985]"));
  // After one failed start the output is marked unavailable and no stream is left open.
  EXPECT_FALSE(engine.audio_available());
  EXPECT_FALSE(engine.is_playing());
  EXPECT_FALSE(engine.has_output_stream());
  EXPECT_EQ(fake_.open_stream_count(), 0);

  fake_.start_error.clear();
  capture.clear();
  // Even with the fault cleared, play keeps refusing: the unavailable state is not retried.
  engine.play();
  EXPECT_TRUE(capture.contains(Level::Warning, "Cannot play: audio output not available"));
}

// ---------------------------------------------------------------- loading

// Several channels are averaged, as the export averages them.
TEST_F(EngineTest, LoadReducesToMonoAsTheExportDoes) {
  struct Case {
    const char* label;
    AudioBufferPtr audio;
    float mono;  // the reduced sample
  };
  // Every buffer holds 0.4 in its first channel; other channels hold 0.8.
  const Case cases[] = {
      {"one-dimensional", mono(100, 0.4), 0.4f},
      {"one column", AudioBuffer::make(std::vector<double>(100, 0.4), 1), 0.4f},
      {"stereo 64-bit",
       AudioBuffer::make(
           [] {
             std::vector<double> v;
             for (int i = 0; i < 100; ++i) {
               v.push_back(0.4);
               v.push_back(0.8);
             }
             return v;
           }(),
           2),
       0.6f},
      {"three channels 32-bit",
       AudioBuffer::make(
           [] {
             std::vector<float> v;
             for (int i = 0; i < 100; ++i) {
               v.push_back(0.4f);
               v.push_back(0.8f);
               v.push_back(0.8f);
             }
             return v;
           }(),
           3),
       static_cast<float>((0.4 + 0.8 + 0.8) / 3)},
      {"slice",
       AudioBuffer::make(
           [] {
             // Two channels of 200 frames whose left channel is 0.4 in frames 100 to 199. The
             // slice keeps just those frames, so the reduced sample is (0.4 + 0.8) / 2 = 0.6.
             std::vector<double> v(400, 0.8);
             for (int i = 100; i < 200; ++i) v[2 * i] = 0.4;
             return v;
           }(),
           2)
           ->slice(100, 200),
       0.6f},
  };
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  for (const Case& c : cases) {
    engine.load_sources({source("s", c.audio, Value::position(0, 0, 0.5))});  // gains 0.5 and 0.5
    // The previous case advanced the scene clock by 128 frames; seeking to 0 makes every case read
    // from its first frame.
    engine.seek(0.0);
    const std::vector<float> block = render(engine, 128);
    for (std::size_t f = 0; f < 100; ++f) {
      ASSERT_FLOAT_EQ(block[2 * f], 0.5f * c.mono) << c.label << " frame " << f;
      ASSERT_FLOAT_EQ(block[2 * f + 1], 0.5f * c.mono) << c.label << " frame " << f;
    }
    // Each buffer holds 100 frames, so the rest of the 128-frame block is silent and the read
    // position stops at 100.
    for (std::size_t f = 100; f < 128; ++f) ASSERT_EQ(block[2 * f], 0.0f) << c.label;
    EXPECT_EQ(engine.layer_current_sample("s"), 100u) << c.label;
  }
}

TEST_F(EngineTest, LaterSourceOfTheSameNameReplacesTheEarlierInPlace) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  ScopedLogCapture capture;
  // The two records named "a" make one layer. It keeps the first slot but takes the last record's
  // position and its 96000 frames, which is two seconds.
  const std::size_t count = engine.load_sources({source("a", mono(48000, 0.1), Value::list({1, 2, 3})),
                                                 source("b", mono(24000, 0.1), Value::position(0, 0, 1)),
                                                 source("a", mono(96000, 0.1), Value::position(4, 5, 6))});
  EXPECT_EQ(count, 2u);
  const std::vector<SpatialLayerInfo> info = engine.get_layer_info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].name, "a");
  EXPECT_EQ(info[0].position, (Vec3{4, 5, 6}));
  EXPECT_DOUBLE_EQ(info[0].duration, 2.0);
  EXPECT_EQ(info[1].name, "b");
  EXPECT_DOUBLE_EQ(info[1].duration, 0.5);
  EXPECT_DOUBLE_EQ(engine.get_duration(), 2.0);
  // The log prints a list position as given and a position value with one decimal. It logs every
  // record, the replaced one included.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Loaded source 'a' at position [1, 2, 3], duration 1.00s",
                                      "Loaded source 'b' at position (0.0, 0.0, 1.0), duration 0.50s",
                                      "Loaded source 'a' at position (4.0, 5.0, 6.0), duration 2.00s",
                                      "Total composition duration: 2.00s"}));

  capture.clear();
  EXPECT_EQ(engine.load_sources({source("c", mono(10, 0.1), Value::list({1, 2, 3}))}), 1u);
  EXPECT_EQ(capture.messages()[0], "Loaded source 'c' at position [1, 2, 3], duration 0.00s");
  // An empty load clears the scene and its duration.
  EXPECT_EQ(engine.load_sources({}), 0u);
  EXPECT_EQ(engine.get_duration(), 0.0);
  EXPECT_TRUE(engine.get_layer_info().empty());
}

TEST_F(EngineTest, DurationsComeFromEachSourcesOwnRate) {
  fake_.device = OutputDeviceInfo{"Fake Device", 48000.0};
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  // 88200 frames at 44.1 kHz are 2 s and 96000 frames at 96 kHz are 1 s, whatever the engine's
  // rate.
  SpatialSourceData slow = source("cd", mono(88200, 0.1));
  slow.sample_rate = 44100;
  SpatialSourceData fast = source("hd", mono(96000, 0.1));
  fast.sample_rate = 96000;
  engine.load_sources({slow, fast});
  const std::vector<SpatialLayerInfo> info = engine.get_layer_info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_DOUBLE_EQ(info[0].duration, 2.0);
  EXPECT_DOUBLE_EQ(info[1].duration, 1.0);
  EXPECT_DOUBLE_EQ(engine.get_duration(), 2.0);
  EXPECT_EQ(engine.layer_length("cd"), 96000u);  // two seconds at the engine's rate
  EXPECT_EQ(engine.layer_length("hd"), 48000u);
}

// A tone keeps its pitch whatever the device's rate: every source is
// resampled to the engine's rate when it is loaded.
struct PitchCase {
  const char* label;
  int file_rate;
  double device_rate;
};

class EnginePitchTest : public EngineTest, public ::testing::WithParamInterface<PitchCase> {};

TEST_P(EnginePitchTest, AToneComesOutAtItsOwnPitch) {
  const PitchCase& c = GetParam();
  testing::FakeAudioOutput fake;
  fake.device = OutputDeviceInfo{"Fake Device", c.device_rate};
  NativeSpatialAudioEngine engine(fake, 48000, 1024);
  ASSERT_EQ(engine.sample_rate(), static_cast<int>(c.device_rate));
  std::vector<double> tone(static_cast<std::size_t>(c.file_rate));  // one second
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / c.file_rate);
  SpatialSourceData record = source("tone", AudioBuffer::make_1d(tone), Value::position(0, 0, 1));
  record.sample_rate = c.file_rate;
  engine.load_sources({record});
  EXPECT_DOUBLE_EQ(engine.get_duration(), 1.0);

  std::vector<float> played;
  // played counts floats, two per frame, so the loop stops after at least one second of device
  // frames.
  while (played.size() < 2 * static_cast<std::size_t>(c.device_rate)) {
    const std::vector<float> block = render(engine, 1024);
    played.insert(played.end(), block.begin(), block.end());
  }
  std::vector<double> left = testing::channel_of(played, 0);
  // For a 44.1 kHz file on a 48 kHz device, the 48000 frames are cut to 45600, all inside the
  // one-second tone.
  left.resize(static_cast<std::size_t>(c.device_rate * 0.95));  // the tone, before it ends
  const std::optional<double> frequency = testing::tone_frequency(left, c.device_rate);
  ASSERT_TRUE(frequency);
  EXPECT_NEAR(*frequency, 1000.0, 0.5);
  // One second of audio at any file rate becomes exactly one second of frames at the device rate.
  EXPECT_EQ(engine.layer_length("tone"), static_cast<std::size_t>(c.device_rate));
}

INSTANTIATE_TEST_SUITE_P(Engine, EnginePitchTest,
                         ::testing::Values(PitchCase{"CdFileOn48kDevice", 44100, 48000.0},
                                           PitchCase{"File48kOnCdDevice", 48000, 44100.0},
                                           PitchCase{"SameRate", 48000, 48000.0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EngineTest, MovesLevelsAndReloadsNeverResampleTheSameAudio) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  SpatialSourceData a = source("a", mono(44100, 0.1));
  SpatialSourceData b = source("b", mono(22050, 0.2));
  a.sample_rate = b.sample_rate = 44100;
  engine.load_sources({a, b});
  // Both sources are at 44.1 kHz against the engine's 48 kHz, so each is converted once.
  EXPECT_EQ(engine.conversions_done(), 2u);
  engine.update_layer_position("a", {1, 0, 1});
  engine.set_layer_levels("b", {0.5, true, false});
  engine.load_sources({a, b});  // a refresh of the same scene
  // A move, a level change and a reload with the same buffers convert nothing more.
  EXPECT_EQ(engine.conversions_done(), 2u);

  // An edit gives the source new samples: only that one is converted again.
  a.audio_data->scale_in_place(0.5);
  // Scaling a's buffer in place changes its samples, so only a is converted again. b's new buffer
  // below does the same for b.
  engine.load_sources({a, b});
  EXPECT_EQ(engine.conversions_done(), 3u);
  b.audio_data = mono(22050, 0.3);
  engine.load_sources({a, b});
  EXPECT_EQ(engine.conversions_done(), 4u);
}
TEST_F(EngineTest, BadRecordsLeaveTheSceneUnchanged) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  engine.load_sources({source("keep", mono(48000, 0.1))});
  // Each batch has one malformed record: a null buffer, a two-element position, or a position with
  // a non-number. The valid record before the bad one in the first batch shows that nothing from a
  // failing batch is applied.
  const std::vector<SpatialSourceData> bad[] = {
      {source("x", mono(10, 0.1)), source("no audio", nullptr)},
      {source("x", mono(10, 0.1), Value::list({1, 2}))},
      {source("x", mono(10, 0.1), Value::list({1, "two", 3}))},
  };
  for (const auto& records : bad) {
    // The throw leaves the earlier scene in place, so "keep" is still the only layer.
    EXPECT_THROW(engine.load_sources(records), std::invalid_argument);
    ASSERT_EQ(engine.get_layer_info().size(), 1u);
    EXPECT_EQ(engine.get_layer_info()[0].name, "keep");
  }
}

// ---------------------------------------------------------------- rendering

TEST_F(EngineTest, RenderSumsLayersAndKeepsTimeGoingAfterTheEnd) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  engine.load_sources({source("right", mono(1500, 0.4), Value::position(2, 0, 0)),
                       source("front", mono(1024, 0.2), Value::position(0, 0, 2))});
  std::vector<float> block = render(engine, 1024);
  // The right source gives 0.4 x 0.01 and 0.4 x 0.5; the front one adds 0.2 x 0.25 to each ear.
  EXPECT_FLOAT_EQ(block[0], 0.4f * 0.01f + 0.2f * 0.25f);
  EXPECT_FLOAT_EQ(block[1], 0.4f * 0.5f + 0.2f * 0.25f);
  EXPECT_DOUBLE_EQ(engine.get_current_time(), 1024.0 / 48000);

  block = render(engine, 1024);  // "right" ends after 476 frames; "front" has ended
  // Frame 475 of the second block is the last frame of "right", since 1500 - 1024 = 476 frames
  // were left; it gives 0.4 x 0.5 in the right ear.
  EXPECT_FLOAT_EQ(block[2 * 475 + 1], 0.2f);
  EXPECT_EQ(block[2 * 476], 0.0f);
  EXPECT_EQ(block[2 * 476 + 1], 0.0f);
  // Read positions stop at each layer's length.
  EXPECT_EQ(engine.layer_current_sample("right"), 1500u);
  EXPECT_EQ(engine.layer_current_sample("front"), 1024u);

  block = render(engine, 1024);
  EXPECT_EQ(block, std::vector<float>(2048, 0.0f));
  // The clock runs on through silence: three blocks give three block times even though every layer
  // has ended.
  EXPECT_DOUBLE_EQ(engine.get_current_time(), 3 * (1024.0 / 48000));
}

TEST_F(EngineTest, LimiterActsOnTheSummedBlock) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  // Four sources at 0.95 straight ahead within 1 m: 4 x 0.95 x 0.5 = 1.9 per ear.
  std::vector<SpatialSourceData> loud;
  for (const char* name : {"a", "b", "c", "d"})
    loud.push_back(source(name, mono(64, 0.95), Value::position(0, 0, 0.5)));
  loud.push_back(source("quiet", AudioBuffer::make_1d([] {
                          std::vector<double> v(64, 0.0);
                          v[1] = -0.5;
                          return v;
                        }()),
                        Value::position(0, 0, 0.5)));
  engine.load_sources(loud);
  const std::vector<float> block = render(engine, 64);
  EXPECT_FLOAT_EQ(block[0], 0.9f);  // 1.9 / 1.9 = 1.0, clipped
  // Frame 1 adds quiet's -0.5 at gain 0.5, so 1.9 - 0.25 = 1.65. This is below the 1.9 peak and is
  // scaled by the same 1 / 1.9.
  EXPECT_NEAR(block[2], (1.9 - 0.25) / 1.9, 1e-6);
}

TEST_F(EngineTest, ListenerPoseReachesTheNextBuffer) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  engine.load_sources({source("a", mono(4096, 0.4), Value::position(2, 0, 0))});
  // Turning 90 degrees puts the right-side source straight ahead at 2 m: 0.4 x 0.25 = 0.1 per ear.
  engine.update_listener_rotation(90, 0);
  std::vector<float> block = render(engine, 16);
  EXPECT_FLOAT_EQ(block[0], 0.1f);
  EXPECT_FLOAT_EQ(block[1], 0.1f);

  engine.update_listener_rotation(0, 0);
  engine.move_listener(-10, 0, 0);  // 1.7 m to the left: source 3.7 m to the right
  EXPECT_NEAR(engine.get_listener_position()[0], -1.7, 1e-12);
  block = render(engine, 16);
  EXPECT_FLOAT_EQ(block[0], 0.4f * 0.01f);
  // At 3.7 m to the right the far ear keeps 0.01 and the near ear gets 1 / 3.7 of the 0.4 sample.
  EXPECT_FLOAT_EQ(block[1], static_cast<float>(0.4 / 3.7));

  // The three-argument form sets roll as well, and the getter returns the angles as given.
  engine.update_listener_rotation(10, 20, 30);
  const ListenerRotation rotation = engine.get_listener_rotation();
  EXPECT_EQ(rotation.azimuth, 10);
  EXPECT_EQ(rotation.elevation, 20);
  EXPECT_EQ(rotation.roll, 30);
}

TEST_F(EngineTest, LimiterActsOnTheWholeCallbackBufferHoweverLarge) {
  // Loud in the first 4096 frames (1.9 per ear), quiet after (0.4 per ear):
  // the quiet part is scaled with the loud one, as in a buffer mixed at once.
  std::vector<double> samples(10000, 0.8);
  std::fill_n(samples.begin(), 4096, 3.8);
  const auto scene = [&] {
    return std::vector{source("a", AudioBuffer::make_1d(samples), Value::position(0, 0, 0.5))};
  };
  // 8192 is two whole 4096-frame parts; 4196 is one part and 100 frames more, so a short final
  // part is checked too.
  for (const std::size_t frames : {std::size_t{8192}, std::size_t{4096 + 100}}) {
    NativeSpatialAudioEngine parts(fake_, 48000, 1024);  // mixes in 4096-frame parts
    NativeSpatialAudioEngine whole(fake_, 48000, 8192);  // mixes at once
    parts.load_sources(scene());
    whole.load_sources(scene());
    const std::vector<float> block = render(parts, frames);
    EXPECT_EQ(block, render(whole, frames)) << frames;
    // Frame 4096 is in the quiet part, 0.8 x 0.5 = 0.4, yet it is scaled by the 1 / 1.9 that the
    // loud part sets.
    EXPECT_FLOAT_EQ(block[2 * 4096], static_cast<float>(0.4f * (1.0 / 1.9))) << frames;
  }
}

// ---------------------------------------------------------------- non-finite input

struct BadValueCase {
  const char* label;
  double value;
  const char* text;  // as log lines print it
};

class NonFiniteEngineTest : public EngineTest, public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(NonFiniteEngineTest, ABadSampleSilencesOnlyItsFrameAndIsReportedOncePerScene) {
  constexpr std::size_t kFrames = 1024;
  constexpr std::size_t kBadFrame = 300;
  std::vector<double> sine(3 * kFrames);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.8 * std::sin(0.05 * static_cast<double>(i));
  std::vector<double> spiky(3 * kFrames, 0.0);
  // Layer "a" is silent except at frame 300 of the first two buffers, where it holds the bad
  // value.
  spiky[kBadFrame] = spiky[kFrames + kBadFrame] = GetParam().value;
  // Builds the same record for both engines, so b_alone gives the exact expected output for every
  // frame except the bad one.
  const auto b = [&] { return source("b", AudioBuffer::make_1d(sine), Value::position(1, 0, 2)); };

  NativeSpatialAudioEngine engine(fake_, 48000, kFrames);
  NativeSpatialAudioEngine b_alone(fake_, 48000, kFrames);
  engine.load_sources({source("a", AudioBuffer::make_1d(spiky), Value::position(-1, 0, 0.5)), b()});
  b_alone.load_sources({b()});
  ScopedLogCapture capture;
  for (int buffer = 0; buffer < 2; ++buffer) {
    const std::vector<float> block = render(engine, kFrames);
    const std::vector<float> expected = render(b_alone, kFrames);
    for (std::size_t i = 0; i < block.size(); ++i) {
      ASSERT_TRUE(std::isfinite(block[i])) << i;
      // Only frame 300 may differ from b alone; everywhere else a's zeros add nothing.
      if (i / 2 != kBadFrame) {
        ASSERT_EQ(block[i], expected[i]) << "buffer " << buffer << " sample " << i;
      }
    }
    engine.report_callback_events();
  }
  const std::string event =
      "Non-finite samples in the audio output were replaced by 0 (reported once per loaded scene)";
  // The bad value is met in both buffers yet reported only once.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{event});

  // Loading a scene re-arms the report. The seek brings the clock back before frame 300, so the
  // bad sample is read again.
  engine.load_sources({source("a", AudioBuffer::make_1d(spiky), Value::position(-1, 0, 0.5))});  // a new scene
  engine.seek(0.0);
  capture.clear();
  render(engine, kFrames);
  engine.report_callback_events();
  EXPECT_TRUE(capture.contains(Level::Warning, event));
}

TEST_P(NonFiniteEngineTest, ASourceAtABadPositionIsSkippedAndTheOthersLoad) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  ScopedLogCapture capture;
  const std::size_t count = engine.load_sources(
      {source("a", mono(100, 0.1)), source("bad", mono(100, 0.1), Value::list({0.0, GetParam().value, 1.0})),
       source("c", mono(100, 0.1))});
  // A non-finite position skips only that source, with a warning, whereas malformed records make
  // the whole batch throw.
  EXPECT_EQ(count, 2u);
  const std::vector<SpatialLayerInfo> info = engine.get_layer_info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].name, "a");
  EXPECT_EQ(info[1].name, "c");
  EXPECT_TRUE(capture.contains(
      Level::Warning, "Skipped source 'bad': position [0.0, " + std::string(GetParam().text) + ", 1.0] is not finite"));
}

TEST_P(NonFiniteEngineTest, BadListenerInputKeepsThePoseAndWarnsOncePerRun) {
  const double bad = GetParam().value;
  struct Operation {
    const char* name;
    std::function<void(NativeSpatialAudioEngine&)> call;
  };
  const Operation operations[] = {
      {"position x", [&](auto& e) { e.update_listener_position(bad, 0, 0); }},
      {"position z", [&](auto& e) { e.update_listener_position(0, 0, bad); }},
      {"azimuth", [&](auto& e) { e.update_listener_rotation(bad, 0); }},
      {"roll", [&](auto& e) { e.update_listener_rotation(0, 0, bad); }},
      {"move", [&](auto& e) { e.move_listener(0, bad, 0); }},
      {"move overflowing", [](auto& e) { e.move_listener(1.7e308, 0, 0); }},
  };
  // Both engines get the same pose. The listener sits at x = 1.7e308, finite but near enough to
  // the double range limit that a large move overflows to infinity.
  const auto posed = [](NativeSpatialAudioEngine& e) {
    e.load_sources({source("a", mono(4096, 0.4), Value::position(2, 0, 1))});
    e.update_listener_position(1.7e308, 0.5, 0);  // far, yet finite
    e.update_listener_rotation(30, 10, 5);
  };
  for (const Operation& op : operations) {
    // A fresh engine and an identical reference for every operation, so one operation's warning
    // cannot hide another's.
    NativeSpatialAudioEngine engine(fake_, 48000, 1024);
    NativeSpatialAudioEngine reference(fake_, 48000, 1024);
    posed(engine);
    posed(reference);
    ScopedLogCapture capture;
    // Called twice: the second call must neither throw nor add a second warning.
    EXPECT_NO_THROW(op.call(engine));
    EXPECT_NO_THROW(op.call(engine));
    EXPECT_EQ(engine.get_listener_position(), reference.get_listener_position()) << op.name;
    const ListenerRotation rotation = engine.get_listener_rotation();
    // The rotation is compared exactly: the rejected value must not have touched any of the three
    // angles.
    EXPECT_EQ(std::tie(rotation.azimuth, rotation.elevation, rotation.roll), std::make_tuple(30.0, 10.0, 5.0))
        << op.name;
    // Equal renders show the rejected input reached neither the pose nor the audio.
    EXPECT_EQ(render(engine, 256), render(reference, 256)) << op.name;
    ASSERT_EQ(capture.records().size(), 1u) << op.name;
    EXPECT_EQ(capture.records()[0].level, Level::Warning);
    EXPECT_TRUE(capture.records()[0].message.starts_with("Ignored non-finite listener"))
        << capture.records()[0].message;
  }
}

// The text field is what the warning prints for each value.
INSTANTIATE_TEST_SUITE_P(Engine, NonFiniteEngineTest,
                         ::testing::Values(BadValueCase{"NaN", std::numeric_limits<double>::quiet_NaN(), "nan"},
                                           BadValueCase{"Inf", std::numeric_limits<double>::infinity(), "inf"},
                                           BadValueCase{"MinusInf", -std::numeric_limits<double>::infinity(), "-inf"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- life cycle

TEST_F(EngineTest, PlayWithoutLayersDoesNothingAndLogsNothing) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  const std::size_t streams_before = fake_.streams.size();
  ScopedLogCapture capture;
  // Play is tried both with nothing ever loaded and after an empty load; neither opens a stream or
  // logs.
  engine.play();
  engine.load_sources({});
  capture.clear();
  engine.play();
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(fake_.streams.size(), streams_before);
  EXPECT_FALSE(engine.is_playing());
}

TEST_F(EngineTest, PauseKeepsPositionsAndPlayResumesOnANewStream) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  engine.load_sources({source("a", mono(10000, 0.1))});
  ScopedLogCapture capture;
  engine.play();
  ASSERT_TRUE(engine.is_playing());
  // fake_.render calls the open stream's callback, as the device would.
  fake_.render(1024);
  fake_.render(1024);
  const auto first = fake_.streams.back();

  engine.play();  // already playing: no second stream
  EXPECT_EQ(fake_.streams.back(), first);

  // Pause stops the stream but leaves it open; read positions and the clock stay at 2048.
  engine.pause();
  EXPECT_FALSE(engine.is_playing());
  EXPECT_EQ(first->stop_calls, 1);
  EXPECT_FALSE(first->closed);
  EXPECT_EQ(engine.layer_current_sample("a"), 2048u);
  EXPECT_DOUBLE_EQ(engine.get_current_time(), 2048.0 / 48000);

  // Resuming closes the paused stream and opens a new one, so exactly one stream is open and
  // reading continues from 2048.
  engine.play();
  EXPECT_TRUE(first->closed);
  EXPECT_NE(fake_.streams.back(), first);
  fake_.render(1024);
  EXPECT_EQ(engine.layer_current_sample("a"), 3072u);
  EXPECT_EQ(fake_.open_stream_count(), 1);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Started spatial audio playback", "Paused spatial audio playback",
                                      "Started spatial audio playback"}));
}

TEST_F(EngineTest, StopRewindsFromPlayingOrPaused) {
  for (const bool pause_first : {false, true}) {
    NativeSpatialAudioEngine engine(fake_, 48000, 1024);
    // Layer "b" has already ended at 500 after the first 1024 frames; stop rewinds it to 0 along
    // with "a".
    engine.load_sources({source("a", mono(10000, 0.1)), source("b", mono(500, 0.1))});
    engine.play();
    fake_.render(1024);
    if (pause_first) engine.pause();
    ScopedLogCapture capture;
    engine.stop();
    EXPECT_TRUE(capture.contains(Level::Info, "Stopped spatial audio playback"));
    EXPECT_FALSE(engine.is_playing());
    EXPECT_FALSE(engine.has_output_stream());
    // Stop closes the stream whether it was running or paused, so nothing stays open.
    EXPECT_EQ(fake_.open_stream_count(), 0);
    EXPECT_EQ(engine.layer_current_sample("a"), 0u);
    EXPECT_EQ(engine.layer_current_sample("b"), 0u);
    EXPECT_EQ(engine.get_current_time(), 0.0);

    capture.clear();
    engine.stop();  // no stream: nothing happens
    EXPECT_TRUE(capture.records().empty());

    engine.cleanup();
    EXPECT_TRUE(capture.contains(Level::Info, "Audio resources cleaned up"));
  }
}

// Every layer plays on the scene's one clock, as the layers of the export
// start together: a layer loaded while the scene plays joins at the scene's
// time, and a seek moves every layer.
TEST_F(EngineTest, LoadWhilePlayingJoinsTheSceneClock) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  engine.load_sources({source("a", mono(10000, 0.1))});
  engine.play();
  fake_.render(1024);
  // The replacement "a" and the new "b" both start at the scene's 1024, not at 0.
  engine.load_sources({source("a", mono(10000, 0.3), Value::position(0, 0, 0.5)), source("b", mono(1500, 0.1))});
  EXPECT_EQ(engine.layer_current_sample("a"), 1024u);
  EXPECT_EQ(engine.layer_current_sample("b"), 1024u);
  EXPECT_DOUBLE_EQ(engine.get_current_time(), 1024.0 / 48000);
  std::vector<float> block = fake_.render(1024);
  // a now gives 0.3 x 0.5 = 0.15 from 0.5 m ahead, and b adds 0.1 x 0.01 on the left. b has 476
  // frames left, so from frame 476 only a sounds.
  EXPECT_FLOAT_EQ(block[0], 0.15f + 0.1f * 0.01f);
  EXPECT_FLOAT_EQ(block[2 * 476], 0.15f);  // "b" ended at its frame 1500
  EXPECT_EQ(engine.layer_current_sample("a"), 2048u);

  engine.seek(0.01);  // while playing: from the next buffer on
  // 0.01 s at 48 kHz is 480 frames; after the next 1024-frame buffer, a reads at 1504.
  EXPECT_DOUBLE_EQ(engine.get_current_time(), 480.0 / 48000);
  block = fake_.render(1024);
  EXPECT_FLOAT_EQ(block[0], 0.15f + 0.1f * 0.01f);
  EXPECT_EQ(engine.layer_current_sample("a"), 1504u);
  engine.pause();
  // A negative seek clamps to the start.
  engine.seek(-3.0);
  EXPECT_EQ(engine.layer_current_sample("a"), 0u);
  engine.stop();
}

// ---------------------------------------------------------------- levels

struct LevelCase {
  const char* label;
  LayerLevels first;
  LayerLevels second;
  float first_share;   // of the first source's unit-volume output
  float second_share;  // of the second's
};

class EngineLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(EngineLevelTest, VolumeMuteAndSoloShapeWhatIsHeard) {
  const LevelCase& c = GetParam();
  testing::FakeAudioOutput fake;
  // The first source's volume, mute and solo come with its record; the second's are set after
  // loading, so both routes are checked.
  NativeSpatialAudioEngine engine(fake, 48000, 1024);
  // "first" straight ahead within 1 m (0.5 per ear), "second" on the right (0.01 and 0.5).
  SpatialSourceData first = source("first", mono(2048, 0.4), Value::position(0, 0, 0.5));
  SpatialSourceData second = source("second", mono(2048, 0.2), Value::position(2, 0, 0));
  first.volume = c.first.volume;
  first.muted = c.first.muted;
  first.solo = c.first.solo;
  engine.load_sources({first, second});
  engine.set_layer_levels("second", c.second);
  std::vector<float> block(2 * 1024);
  engine.render(block.data(), 1024);
  // first gives 0.4 x 0.5 = 0.2 per ear. second gives 0.2 x 0.01 = 0.002 left and 0.2 x 0.5 = 0.1
  // right. Each is scaled by its share.
  EXPECT_FLOAT_EQ(block[0], c.first_share * 0.2f + c.second_share * 0.002f);
  EXPECT_FLOAT_EQ(block[1], c.first_share * 0.2f + c.second_share * 0.1f);
  const std::vector<SpatialLayerInfo> info = engine.get_layer_info();
  EXPECT_EQ(info[1].levels.volume, c.second.volume);
  EXPECT_EQ(info[1].levels.solo, c.second.solo);
}

// In MuteWinsOverSolo the first source is both muted and soloed: it is silent, and its solo still
// silences the unsoloed second.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineLevelTest,
    ::testing::Values(LevelCase{"BothAtUnitVolume", {}, {}, 1.0f, 1.0f},
                      LevelCase{"HalfVolumeHalvesTheOutput", {0.5, false, false}, {0.5, false, false}, 0.5f, 0.5f},
                      LevelCase{"MutedIsSilent", {1.0, true, false}, {}, 0.0f, 1.0f},
                      LevelCase{"SoloLeavesOnlyTheSoloed", {}, {1.0, false, true}, 0.0f, 1.0f},
                      LevelCase{"TwoSoloedBothSound", {0.5, false, true}, {1.0, false, true}, 0.5f, 1.0f},
                      LevelCase{"MuteWinsOverSolo", {1.0, true, true}, {}, 0.0f, 0.0f}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(EngineTest, LevelsOfUnknownLayersOrNonFiniteVolumesChangeNothing) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  engine.load_sources({source("a", mono(100, 0.4), Value::position(0, 0, 0.5))});
  EXPECT_FALSE(engine.set_layer_levels("b", {0.5, false, false}));
  // A NaN volume is refused like an unknown name, leaving a at unit volume: 0.4 x 0.5 = 0.2.
  EXPECT_FALSE(engine.set_layer_levels("a", {std::nan(""), false, false}));
  EXPECT_FLOAT_EQ(render(engine, 64)[0], 0.2f);
}

// ---------------------------------------------------------------- callback records

TEST_F(EngineTest, CallbackStatusAndErrorsAreLoggedOffTheAudioThread) {
  NativeSpatialAudioEngine engine(fake_, 48000, 1024);
  engine.load_sources({source("a", mono(10000, 0.4))});
  engine.play();
  ScopedLogCapture capture;
  fake_.render(256, audio_status::kOutputUnderflow);
  fake_.render(256, audio_status::kPrimingOutput);
  fake_.render(256);
  EXPECT_TRUE(capture.records().empty());  // nothing written by the callback itself
  engine.report_callback_events();
  // Both flags seen over the three buffers are joined into one line when reported.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Audio callback status: output underflow, priming output"}));

  capture.clear();
  engine.inject_render_fault_for_testing();
  // The faulted buffer is filled with zeros and the callback logs nothing.
  EXPECT_EQ(fake_.render(256), std::vector<float>(512, 0.0f));
  EXPECT_TRUE(capture.records().empty());
  const std::size_t position = *engine.layer_current_sample("a");
  // 768 is the three buffers before the fault, so the faulted buffer did not move the read
  // position.
  EXPECT_EQ(position, 768u);
  EXPECT_FLOAT_EQ(fake_.render(256)[1], 0.2f);  // the stream continues
  engine.pause();
  // Pause reports the pending error before its own line, so the error comes first.
  const auto records = capture.records();
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].message,
            "Audio callback error: injected render fault\nstd::runtime_error: injected render fault");
  EXPECT_EQ(records[1].message, "Paused spatial audio playback");
}

}  // namespace
}  // namespace qiro
