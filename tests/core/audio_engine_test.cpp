/*
 * Tests the engine's source registry, transport and preview playback against a fake audio output,
 * so no real device is needed. Each fixture builds, in member order, a fresh state manager, the
 * fake backend installed as the current output, a log capture, the engine and an event recorder.
 * The tests then drive the engine and check source fields, captured log lines and the exact floats
 * of rendered blocks. Helpers make registration records and ramp buffers whose sample values are
 * known. The event recorder shows that no engine operation announces a source event.
 */
#include "core/audio_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/logging.h"
#include "core/state_manager.h"
#include "support/fake_audio_output.h"

namespace qiro {
namespace {

using log::Level;
using log::ScopedLogCapture;

// One recorded state change: its event kind, its source id (empty when the change carries none)
// and its data map.
struct Emitted {
  StateEvent event;
  std::string source_id;
  ValueMap data;
};

// Records every event of the source kinds: the registry announces nothing
// (the scene model, its one writer, does).
class EventLog {
 public:
  // Subscribes the same recording lambda to each of the five source event kinds. The lambda
  // captures this, so changes land in events in arrival order.
  EventLog() {
    for (StateEvent event : {StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED, StateEvent::SOURCE_MUTED,
                             StateEvent::SOURCE_UNMUTED, StateEvent::SOURCE_POSITION_CHANGED}) {
      state_manager().subscribe(event,
                                StateCallback::unowned(
                                    "record",
                                    [this](const StateChange& change) {
                                      // A change without a source id is stored with an empty
                                      // string, so it can still be compared.
                                      events.push_back({change.event_type, change.source_id.value_or(""), change.data});
                                    },
                                    "EventLog"));
    }
  }
  std::vector<Emitted> events;
};

// Builds the four-key map add_source reads. The tests drop one key to check the error path.
ValueMap record_of(AudioBufferPtr audio, int rate, const std::string& bit_depth = "PCM_16") {
  // The channel count is read before the initializer list moves audio into the map; after the move
  // the pointer could no longer be used.
  const auto channels = static_cast<std::int64_t>(audio->channels());
  return ValueMap{
      {"audio_data", std::move(audio)}, {"sample_rate", rate}, {"channels", channels}, {"bit_depth", bit_depth}};
}

// Frames 0.01, 0.02, ... of one channel; channel c adds c.
AudioBufferPtr ramp(std::size_t frames, std::size_t channels, bool one_dimensional = false) {
  // Samples are interleaved frame by frame at f * channels + c. For example, 2 frames of 2
  // channels give [0.01, 1.01, 0.02, 1.02], so each value tells its frame and channel.
  std::vector<double> samples(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) samples[f * channels + c] = 0.01 * static_cast<double>(f + 1) + c;
  }
  return AudioBuffer::make(std::move(samples), channels, one_dimensional);
}

// A fresh state manager and debug records, before any component exists.
struct FreshState {
  // Resets the state manager before the engine or recorder subscribes anything. It also raises the
  // engine's log level so the Debug lines the tests look for are emitted.
  FreshState() {
    reset_state_manager_for_testing();
    log::set_level("core.audio_engine", Level::Debug);
  }
  // Puts the level back so later tests start at Info.
  ~FreshState() { log::set_level("core.audio_engine", Level::Info); }
};

// Members are built in declaration order. The state is reset and the fake is installed before
// engine_ exists, so the engine is created while the fake is the current output. Destruction runs
// in reverse, so the engine and the recorder go before the fake is uninstalled.
class AudioEngineTest : public ::testing::Test {
 protected:
  FreshState fresh_state_;
  testing::FakeAudioOutput fake_;
  ScopedAudioOutput use_fake_{fake_};
  ScopedLogCapture logs_;
  AudioEngine engine_;
  EventLog events_;
};

TEST_F(AudioEngineTest, AddSourceSharesTheBufferAndAnnouncesNothing) {
  // At 48000 frames and 48000 Hz the duration works out to exactly 1.0 s.
  const auto audio = ramp(48000, 1, true);
  ASSERT_TRUE(engine_.add_source("a", record_of(audio, 48000), Value::tuple({1, 2, 3})));

  const AudioSource* source = engine_.get_source("a");
  ASSERT_NE(source, nullptr);
  // Pointer equality: the engine keeps the caller's buffer object, not a copy.
  EXPECT_EQ(source->audio_data, audio);  // shared, not copied
  EXPECT_EQ(source->sample_rate, 48000);
  EXPECT_EQ(source->channels, 1);
  EXPECT_EQ(source->bit_depth, "PCM_16");
  // The three-value tuple becomes the source's position as doubles.
  EXPECT_EQ(source->position, (std::array<double, 3>{1.0, 2.0, 3.0}));
  // A new source starts at unit volume, not playing and not muted.
  EXPECT_EQ(source->volume.load(), 1.0);
  EXPECT_EQ(source->duration, 1.0);
  EXPECT_EQ(source->frames, 48000);
  EXPECT_FALSE(source->is_playing);
  EXPECT_FALSE(source->is_muted);
  EXPECT_EQ(source->format_info.get("bit_depth")->as_text(), "PCM_16");

  // Registration succeeded, yet the recorder saw nothing.
  EXPECT_TRUE(events_.events.empty());
  EXPECT_TRUE(logs_.contains(Level::Info, "Added source 'a' preserving 48000Hz quality"));
}

TEST_F(AudioEngineTest, RegisteringAnIdTwiceReplacesTheSourceInItsPlace) {
  engine_.add_source("a", record_of(ramp(10, 1), 48000));
  engine_.add_source("b", record_of(ramp(10, 1), 48000));
  const auto replacement = ramp(20, 2);
  engine_.add_source("a", record_of(replacement, 44100));

  // keys() keeps insertion order, and re-registering "a" leaves it ahead of "b" rather than moving
  // it to the end.
  EXPECT_EQ(engine_.sources().keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(engine_.get_source("a")->audio_data, replacement);
}

TEST_F(AudioEngineTest, RecordWithoutAKeyIsRefusedWithTheKeyInTheError) {
  ValueMap record = record_of(ramp(10, 1), 48000);
  // With "sample_rate" missing, add_source returns false, registers nothing and logs the missing
  // key in quotes.
  record.erase("sample_rate");
  EXPECT_FALSE(engine_.add_source("x", record));
  EXPECT_TRUE(engine_.sources().empty());
  EXPECT_TRUE(events_.events.empty());
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to add source x: 'sample_rate'"));
}

TEST_F(AudioEngineTest, OperationsOnUnknownIdsOnlyWarn) {
  // Each operation is paired with the warning it must log for an id that was never added.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { engine_.set_source_position("zz", Value::position(1, 1, 1)); }, "Source 'zz' not found for positioning"},
      {[&] { engine_.set_source_volume("zz", 0.5); }, "Source 'zz' not found for volume"},
      {[&] { engine_.mute_source("zz"); }, "Source 'zz' not found for muting"},
      {[&] { engine_.unmute_source("zz"); }, "Source 'zz' not found for unmuting"},
      {[&] { engine_.solo_source("zz"); }, "Source 'zz' not found for soloing"},
      {[&] { EXPECT_FALSE(engine_.remove_source("zz")); }, "Source 'zz' not found for removal"},
  };
  for (const auto& [operation, warning] : cases) {
    operation();
    EXPECT_TRUE(logs_.contains(Level::Warning, warning)) << warning;
  }
  EXPECT_TRUE(events_.events.empty());
  // Queries on an unknown id answer false and do not warn.
  EXPECT_FALSE(engine_.is_source_muted("zz"));
  EXPECT_FALSE(engine_.is_source_playing("zz"));
  EXPECT_FALSE(engine_.start_source_preview("zz"));
}

TEST_F(AudioEngineTest, PositionAndVolumeChanges) {
  engine_.add_source("a", record_of(ramp(10, 1), 48000));
  events_.events.clear();

  engine_.set_source_position("a", Value::position(0.5, 1.0, -2.0));
  EXPECT_EQ(engine_.get_source("a")->position, (std::array<double, 3>{0.5, 1.0, -2.0}));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Positioned 'a' at (0.5, 1.0, -2.0)"));

  // A negative volume is stored as 0.0, while the debug line shows the requested -1.00. Values
  // above 1 are kept, as the preview test with 2.0 shows.
  engine_.set_source_volume("a", -1.0);
  EXPECT_EQ(engine_.get_source("a")->volume.load(), 0.0);
  EXPECT_TRUE(logs_.contains(Level::Debug, "Volume 'a': -1.00"));
  EXPECT_TRUE(events_.events.empty());
}

TEST_F(AudioEngineTest, SoloIsExpressedThroughMuteFlagsAndUnsoloClearsEveryMute) {
  // Soloing "b" while "a" and "b" are muted leaves "a" muted, unmutes "b" and mutes "c". The log
  // counts 2 others, so "a", which was already muted, is counted as well.
  for (const char* id : {"a", "b", "c"}) engine_.add_source(id, record_of(ramp(10, 1), 48000));
  engine_.mute_source("a");
  engine_.mute_source("b");
  events_.events.clear();

  engine_.solo_source("b");
  EXPECT_TRUE(engine_.is_source_muted("a"));
  EXPECT_FALSE(engine_.is_source_muted("b"));  // an earlier mute of the soloed source is cleared
  EXPECT_TRUE(engine_.is_source_muted("c"));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Soloed 'b' (muted 2 others)"));

  events_.events.clear();
  // Unsolo clears every mute, including "a", which was muted before the solo.
  engine_.unsolo_all_sources();
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(engine_.is_source_muted(id));

  // set_source_mute sets the flag directly and, like the other calls, emits no event.
  engine_.set_source_mute("c", true);
  EXPECT_TRUE(engine_.is_source_muted("c"));
  EXPECT_TRUE(events_.events.empty());
}

TEST_F(AudioEngineTest, RemovalAndClearing) {
  for (const char* id : {"a", "b"}) engine_.add_source(id, record_of(ramp(10, 1), 48000));
  events_.events.clear();
  EXPECT_TRUE(engine_.remove_source("a"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Removed source 'a'"));
  engine_.clear_sources();
  EXPECT_TRUE(engine_.sources().empty());
  EXPECT_TRUE(events_.events.empty());
  EXPECT_TRUE(logs_.contains(Level::Info, "Cleared all sources"));
}

TEST_F(AudioEngineTest, TransportFlagsPositionsAndDuration) {
  // With no sources the duration is 0.0.
  EXPECT_EQ(engine_.get_duration(), 0.0);
  engine_.add_source("a", record_of(ramp(48000, 1), 48000));
  engine_.add_source("b", record_of(ramp(44100 * 3, 1), 44100));
  // The duration is the longest source: "a" lasts 48000/48000 = 1 s and "b" lasts 132300/44100 = 3
  // s, so 3.0.
  EXPECT_EQ(engine_.get_duration(), 3.0);

  engine_.play();
  EXPECT_TRUE(engine_.is_source_playing("a") && engine_.is_source_playing("b"));
  // A seek in seconds is multiplied by each source's own rate: 0.5 s gives 24000 frames at 48000
  // Hz and 22050 at 44100 Hz.
  engine_.seek(0.5);
  EXPECT_EQ(engine_.get_source("a")->current_position.load(), 24000);
  EXPECT_EQ(engine_.get_source("b")->current_position.load(), 22050);
  engine_.seek(2.0);  // past a's end: held at its frame count
  EXPECT_EQ(engine_.get_source("a")->current_position.load(), 48000);
  // A negative seek clamps to frame 0.
  engine_.seek(-1.0);
  EXPECT_EQ(engine_.get_source("b")->current_position.load(), 0);
  engine_.pause();
  EXPECT_FALSE(engine_.is_source_playing("a"));
  engine_.seek(1.0);
  // Stop returns positions to 0 even after the seek to 1.0 s while paused.
  engine_.stop();
  EXPECT_EQ(engine_.get_source("b")->current_position.load(), 0);
  EXPECT_TRUE(logs_.contains(Level::Info, "Audio stopped - quality preserved"));

  // Durations are fixed at registration, unless the caller refreshes them.
  EXPECT_TRUE(engine_.replace_source_audio("b", ramp(10, 1)));
  EXPECT_EQ(engine_.get_duration(), 3.0);
  EXPECT_TRUE(engine_.refresh_source_audio("b", ramp(4 * 44100, 1)));
  EXPECT_EQ(engine_.get_source("b")->frames, 4 * 44100);
  EXPECT_EQ(engine_.get_duration(), 4.0);
}

// ------------------------------------------------------------------ preview

TEST_F(AudioEngineTest, PreviewOpensAStereoStreamAtTheSourceRateAndPlaysMonoOnBothChannels) {
  // A mono ramp at 44100 Hz. The preview stream opens at the source rate with 1024-frame buffers,
  // and each interleaved stereo frame repeats the mono sample on both sides.
  const auto audio = ramp(3000, 1, true);
  engine_.add_source("a", record_of(audio, 44100));
  engine_.set_source_volume("a", 2.0);  // no limiting
  ASSERT_TRUE(engine_.start_source_preview("a", 0.0));

  ASSERT_EQ(fake_.streams.size(), 1u);
  EXPECT_EQ(fake_.streams[0]->parameters.sample_rate, 44100.0);
  EXPECT_EQ(fake_.streams[0]->parameters.frames_per_buffer, 1024u);
  EXPECT_TRUE(logs_.contains(Level::Info, "Started preview audio stream: a at 0.00s"));

  const std::vector<float> block = fake_.render(1024);
  for (std::size_t f = 0; f < 1024; ++f) {
    const auto expected = static_cast<float>(audio->sample(f, 0) * 2.0);
    ASSERT_EQ(block[2 * f], expected) << f;
    ASSERT_EQ(block[2 * f + 1], expected) << f;
  }
  // The source's position advances by exactly the frames rendered.
  EXPECT_EQ(engine_.get_source("a")->current_position.load(), 1024);
}

// Left always takes input channel 0; right_channel names the input used on the right.
struct ChannelCase {
  std::size_t channels;
  bool one_dimensional;
  // 0 for mono, 1 for stereo and for six channels.
  std::size_t right_channel;  // which input channel lands on the right
};

TEST_F(AudioEngineTest, PreviewMapsChannelsToStereoAndCompletesTheLastBlockWithSilence) {
  // Mono is covered both as a one-dimensional and as a one-column buffer. Re-adding "s" replaces
  // the previous case's source each time.
  const ChannelCase cases[] = {{1, true, 0}, {1, false, 0}, {2, false, 1}, {6, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const auto audio = ramp(700, c.channels, c.one_dimensional);
    engine_.add_source("s", record_of(audio, 48000));
    engine_.start_source_preview("s", 0.0);
    // 1000 frames are asked for, giving 2000 floats. The source's 700 frames fill indices 0..1399,
    // and the remaining 300 frames (1400..1999) must be zero.
    const std::vector<float> block = engine_.get_source_preview_sample(1000);
    ASSERT_EQ(block.size(), 2000u);
    for (std::size_t f = 0; f < 700; ++f) {
      ASSERT_EQ(block[2 * f], static_cast<float>(audio->sample(f, 0)));
      ASSERT_EQ(block[2 * f + 1], static_cast<float>(audio->sample(f, c.right_channel)));
    }
    for (std::size_t i = 1400; i < 2000; ++i) ASSERT_EQ(block[i], 0.0f);
    // At the end the preview keeps running and plays silence.
    EXPECT_EQ(engine_.get_source_preview_sample(4), std::vector<float>(8, 0.0f));
    EXPECT_TRUE(engine_.preview_playing());
  }
}

TEST_F(AudioEngineTest, Float32SourcesAreScaledInFloat) {
  // Two frames of two float channels. Volume 0.3 is applied as float times float, so the expected
  // values are computed the same way for exact equality.
  engine_.add_source("f", record_of(AudioBuffer::make(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, 2), 48000));
  engine_.set_source_volume("f", 0.3);
  engine_.start_source_preview("f");
  EXPECT_EQ(engine_.get_source_preview_sample(2),
            (std::vector<float>{0.1f * 0.3f, 0.2f * 0.3f, 0.3f * 0.3f, 0.4f * 0.3f}));
}

TEST_F(AudioEngineTest, ActiveStreamIsReusedAtItsOldRateUntilStopped) {
  engine_.add_source("slow", record_of(ramp(100, 1), 44100));
  engine_.add_source("fast", record_of(ramp(100, 1), 48000));
  engine_.start_source_preview("slow");
  // A second start while the stream is active reuses the 44100 Hz stream rather than opening one
  // at 48000. The offset 0.001 s × 48000 gives frame 48, whose ramp value is 0.01 × 49.
  engine_.start_source_preview("fast", 0.001);
  ASSERT_EQ(fake_.streams.size(), 1u);
  EXPECT_EQ(fake_.streams[0]->parameters.sample_rate, 44100.0);
  EXPECT_EQ(engine_.previewed_source_id(), "fast");
  EXPECT_EQ(engine_.get_source("fast")->current_position.load(), 48);
  EXPECT_EQ(fake_.render(1)[0], static_cast<float>(0.01 * 49));

  // Stop closes the stream, rewinds the source to 0 and clears the previewed id and the preview
  // time.
  engine_.stop_source_preview();
  EXPECT_TRUE(fake_.streams[0]->closed);
  EXPECT_EQ(engine_.get_source("fast")->current_position.load(), 0);
  EXPECT_FALSE(engine_.previewed_source_id().has_value());
  EXPECT_EQ(engine_.preview_time(), 0.0);
  EXPECT_TRUE(logs_.contains(Level::Debug, "Closed preview audio stream"));

  // With no active stream, a new one opens at this source's 48000 Hz.
  engine_.start_source_preview("fast");
  ASSERT_EQ(fake_.streams.size(), 2u);
  EXPECT_EQ(fake_.streams[1]->parameters.sample_rate, 48000.0);
}

TEST_F(AudioEngineTest, PauseSeekMuteAndRemovalWhilePreviewing) {
  // At 1000 Hz, seconds map to frames by a factor of 1000, and the ramp value of frame f is 0.01 ×
  // (f + 1).
  engine_.add_source("a", record_of(ramp(2000, 1), 1000));
  engine_.start_source_preview("a");
  engine_.mute_source("a");  // mute does not affect the preview
  EXPECT_EQ(engine_.get_source_preview_sample(1)[0], 0.01f);

  // Pause keeps the stream started but renders silence.
  engine_.pause_source_preview();
  EXPECT_EQ(fake_.render(4), std::vector<float>(8, 0.0f));
  EXPECT_TRUE(fake_.streams[0]->started);

  // 0.5 s is frame 500, whose value is 0.01 × 501.
  engine_.start_source_preview("a", 0.5);  // reuses the active stream
  EXPECT_EQ(fake_.streams.size(), 1u);
  EXPECT_EQ(engine_.get_source_preview_sample(1)[0], static_cast<float>(0.01 * 501));

  // The frame position clamps to 2000, but preview_time reports the requested 5.0, and rendering
  // gives silence.
  engine_.seek_source_preview(5.0);  // past the end
  EXPECT_EQ(engine_.get_source("a")->current_position.load(), 2000);
  EXPECT_EQ(engine_.preview_time(), 5.0);
  EXPECT_EQ(engine_.get_source_preview_sample(2), std::vector<float>(4, 0.0f));
  engine_.seek_source_preview(-1.0);
  EXPECT_EQ(engine_.get_source("a")->current_position.load(), 0);
  EXPECT_TRUE(logs_.contains(Level::Debug, "Seek preview to -1.00s"));

  // Removing the previewed source while its stream runs leaves the stream rendering silence.
  engine_.remove_source("a");
  EXPECT_EQ(fake_.render(4), std::vector<float>(8, 0.0f));
  engine_.stop_source_preview();
  EXPECT_TRUE(fake_.streams[0]->closed);
}

TEST_F(AudioEngineTest, PreviewStartFailuresReturnFalse) {
  engine_.add_source("a", record_of(ramp(100, 1), 48000));

  // Without a default device, the start fails with the device query error, and afterwards neither
  // a stream nor playback exists.
  fake_.device.reset();
  EXPECT_FALSE(engine_.start_source_preview("a"));
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to start preview audio stream: Error querying device -1"));
  EXPECT_FALSE(engine_.preview_playing());
  EXPECT_FALSE(engine_.has_preview_stream());

  fake_.device = OutputDeviceInfo{"Fake", 48000.0};
  fake_.start_error = "Error starting stream: Unanticipated host error";
  // A failure when starting leaves no open stream behind.
  EXPECT_FALSE(engine_.start_source_preview("a"));
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to start preview audio stream: Error starting stream"));
  EXPECT_EQ(fake_.open_stream_count(), 0);

  testing::FakeAudioOutput missing;
  missing.is_available = false;
  missing.reason = "libportaudio.so.2: cannot open shared object file";
  // An engine given an unavailable output reports preview as unavailable and never asks that
  // output for a stream.
  AudioEngine without_output(missing);
  without_output.add_source("a", record_of(ramp(100, 1), 48000));
  EXPECT_FALSE(without_output.preview_available());
  EXPECT_FALSE(without_output.start_source_preview("a"));
  EXPECT_TRUE(missing.streams.empty());
  EXPECT_TRUE(logs_.contains(Level::Warning, "Preview playback disabled - audio output library not available"));
}

TEST_F(AudioEngineTest, CallbackStatusIsLoggedInWordsOffTheAudioThread) {
  engine_.add_source("a", record_of(ramp(4096, 1), 48000));
  engine_.start_source_preview("a");
  // Two status flags are passed to the fake callback. The warning listing them in words is checked
  // only after stop.
  fake_.render(16, audio_status::kOutputUnderflow | audio_status::kPrimingOutput);
  engine_.stop_source_preview();
  EXPECT_TRUE(logs_.contains(Level::Warning, "Preview audio callback status: output underflow, priming output"));
}

// Blocks rendered while another thread rescales the buffer and seeks are
// always whole: every sample of a block carries one gain.
TEST_F(AudioEngineTest, RenderingWhileTheBufferIsRescaledNeverShowsAMixedBlock) {
  // A constant 0.5 mono buffer. Alternate scalings by 0.5 and 2 make the whole buffer 0.25 or 0.5,
  // so any single block should hold one value.
  const auto audio = AudioBuffer::make(std::vector<double>(48000, 0.5), 1);
  engine_.add_source("a", record_of(audio, 48000));
  engine_.start_source_preview("a");
  AudioRenderer* renderer = fake_.streams[0]->renderer;

  std::atomic<bool> done{false};
  std::atomic<int> mixed_blocks{0};
  // Stands in for the audio thread, calling the renderer directly in 256-frame blocks.
  std::thread audio_thread([&] {
    std::vector<float> block(2 * 256);
    while (!done.load()) {
      renderer->render_output(block.data(), 256, 0);
      for (float sample : block) {
        // Zero is allowed because a block may run into silence. Any other sample that differs from
        // the first one counts the block as mixed.
        if (sample != block[0] && sample != 0.0f) mixed_blocks.fetch_add(1);
      }
    }
  });
  // Each rescale is followed by a seek to 0, so the renderer keeps reading the buffer while it
  // changes.
  for (int i = 0; i < 200; ++i) {
    audio->scale_in_place(i % 2 ? 2.0 : 0.5);
    engine_.seek_source_preview(0.0);
  }
  done = true;
  audio_thread.join();
  EXPECT_EQ(mixed_blocks.load(), 0);
}

}  // namespace
}  // namespace qiro
