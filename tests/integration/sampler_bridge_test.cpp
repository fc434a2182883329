/*
 * Integration tests for SamplerBridge, driven through real files written into a temporary
 * directory. They cover adding and decoding single files, a parallel batch load checked line by
 * line against a one-by-one load, cancelling a batch, rejected input, frame slices, removal, edits
 * and level normalisation. The fixture records every error box and every source event on the state
 * manager, so tests can assert exactly what was reported and that the store announces nothing
 * itself. Log lines come from a capture that tests clear before the step they inspect.
 */
#include "integration/sampler_bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/logging.h"
#include "integration/audio_fixtures.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace qiro {
namespace {

using log::Level;
using log::ScopedLogCapture;

using testing::FreshState;

// Whether `text` has the layout of `pattern`: '9' any hexadecimal digit,
// 'y' one of 8, 9, a, b, anything else itself.
bool has_layout(const std::string& text, const std::string& pattern) {
  // Lengths must match first, because the loop indexes both strings with the positions of text.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only lowercase hex counts, so an 'A' in text fails a '9' position.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // The pattern character chooses the test: '9' needs a hex digit, 'y' one of "89ab", any other
    // character must match exactly.
    if (pattern[i] == '9'   ? !hex
        : pattern[i] == 'y' ? std::string("89ab").find(c) == std::string::npos
                            : c != pattern[i]) {
      return false;
    }
  }
  return true;
}

// One state change as the recorder saw it; an absent source id or component is stored as "".
struct Emitted {
  StateEvent event;
  std::string source_id;
  std::string component;
  ValueMap data;
};

class SamplerBridgeTest : public ::testing::Test {
 protected:
  // Each error box becomes one "title|text" string, so a test compares a whole report with one
  // EXPECT_EQ.
  SamplerBridgeTest() {
    store_.set_error_box(
        [this](const std::string& title, const std::string& text) { error_boxes_.push_back(title + "|" + text); });
    // All six source events are recorded, so an empty events_ shows the store announced no add,
    // remove, rename, edit or mute.
    for (StateEvent event : {StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED, StateEvent::SOURCE_RENAMED,
                             StateEvent::AUDIO_DATA_EDITED, StateEvent::SOURCE_MUTED, StateEvent::SOURCE_UNMUTED}) {
      state_manager().subscribe(event, StateCallback::unowned(
                                           "record",
                                           [this](const StateChange& change) {
                                             events_.push_back({change.event_type, change.source_id.value_or(""),
                                                                change.component.value_or(""), change.data});
                                           },
                                           "Recorder"));
    }
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // EXPECT rather than ASSERT, so a failed add records a failure and returns "" instead of ending
  // the test.
  std::string add_sine(const std::string& name, double seconds, int channels, int rate,
                       int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    testing::write_sine_file(dir_ / name, seconds, channels, rate, format);
    auto id = store_.add_audio_to_project(path(name));
    EXPECT_TRUE(id.has_value()) << name;
    return id.value_or("");
  }
  // Both checks are needed: nothing stored, and nothing announced to the state manager either.
  void expect_nothing_added() {
    EXPECT_TRUE(store_.loaded_samples().empty());
    EXPECT_TRUE(events_.empty());
  }

  // Members are built in declaration order: state is fresh before store_ exists, use_fake_ comes
  // after the fake_output_ it refers to, and logs_ is already capturing when store_ is built.
  FreshState fresh_state_;
  testing::TempDir dir_;
  testing::FakeAudioOutput fake_output_;
  ScopedAudioOutput use_fake_{fake_output_};
  ScopedLogCapture logs_;
  SamplerBridge store_;
  std::vector<std::string> error_boxes_;
  std::vector<Emitted> events_;
};

// ------------------------------------------------------------------ adding

TEST_F(SamplerBridgeTest, AddStoresTheDecodedRecordAndAnnouncesNothing) {
  // 0.5 s at 48000 Hz gives 24000 frames of 2 channels; the PCM_24 subtype is what bit_depth
  // reports.
  testing::write_sine_file(dir_ / "drums.take2.wav", 0.5, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  const auto id = store_.add_audio_to_project(path("drums.take2.wav"));
  ASSERT_TRUE(id.has_value());
  // The pattern is the lowercase version-4 UUID layout: the '4' is fixed and 'y' is the variant
  // digit.
  EXPECT_TRUE(has_layout(*id, "99999999-9999-4999-y999-999999999999")) << *id;

  const ValueMap record = *store_.get_sample_info(*id);
  // The key order is compared too, so the order in which the record is filled is part of what is
  // tested.
  EXPECT_EQ(record.keys(), (std::vector<std::string>{"audio_data", "sample_rate", "channels", "bit_depth", "format",
                                                     "duration", "frames", "filepath", "load_method", "load_time",
                                                     "quality_preserved", "modifications", "name", "id"}));
  EXPECT_EQ(record.get("audio_data")->as_audio()->shape_text(), "(24000, 2)");
  EXPECT_EQ(record.get("sample_rate")->as_int(), 48000);
  EXPECT_EQ(record.get("channels")->as_int(), 2);
  EXPECT_EQ(record.get("bit_depth")->as_text(), "PCM_24");
  EXPECT_EQ(record.get("format")->as_text(), "WAV");
  EXPECT_EQ(record.get("duration")->as_real(), 0.5);
  EXPECT_EQ(record.get("frames")->as_int(), 24000);
  EXPECT_EQ(record.get("filepath")->as_text(), path("drums.take2.wav"));
  EXPECT_TRUE(record.get("quality_preserved")->as_bool());
  EXPECT_EQ(record.get("modifications")->repr(), "[]");
  // Only the last extension is removed from the file name, so "drums.take2.wav" becomes
  // "drums.take2".
  EXPECT_EQ(record.get("name")->as_text(), "drums.take2");
  // The scene model announces sources and registers them; the store only keeps audio.
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(logs_.contains(Level::Info, "Added 'drums.take2' as '" + *id + "' - Quality preserved"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Loaded preserving quality: 48000Hz, PCM_24, 2ch ("));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Natural 2-channel file: (24000, 2)"));

  // One history entry per successful load, naming the file without its directory.
  const auto history = store_.get_load_quality_report();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].keys(),
            (std::vector<std::string>{"file", "method", "preserved", "original_format", "load_time"}));
  EXPECT_EQ(history[0].get("file")->as_text(), "drums.take2.wav");
  EXPECT_EQ(history[0].get("original_format")->as_text(), "48000Hz, PCM_24, 2ch");
}

// --------------------------------------------------------------- batch load

// What a load shows, in the order it happens: hooks, error boxes and log
// lines (load times blanked), then the stored records.
class BatchLoadTest : public SamplerBridgeTest {
 protected:
  BatchLoadTest() {
    // Replaces the base error box so each box lands in seen_ as "box <title>", in order among the
    // hook lines.
    store_.set_error_box([this](const std::string& title, const std::string&) { seen_.push_back("box " + title); });
    // Loop index i = files_.size(): durations 0.2 to 0.6 s, even i gives 1 channel at 48000 Hz,
    // odd i 2 channels at 44100 Hz.
    for (const char* name : {"a.wav", "b.wav", "d.wav", "e.wav", "f.wav"}) {
      testing::write_sine_file(dir_ / name, 0.2 + 0.1 * static_cast<double>(files_.size()), 1 + files_.size() % 2,
                               files_.size() % 2 ? 44100 : 48000);
      files_.push_back(path(name));
    }
    testing::write_bytes(dir_ / "corrupt.wav", "not audio at all");
    // found.wav is never listed; it is what a located missing file turns into.
    testing::write_sine_file(dir_ / "found.wav", 0.1, 1, 8000);
    // a, missing (found.wav located instead), b, corrupt, d, e, f
    files_.insert(files_.begin() + 1, path("gone.wav"));
    files_.insert(files_.begin() + 3, path("corrupt.wav"));
  }

  std::vector<TransparentSamplerBridge::SourceToAdd> sources() const {
    std::vector<TransparentSamplerBridge::SourceToAdd> out;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      // Ids are "id-<index>" and no name is given, so each name comes from its file; corrupt.wav
      // gets "id-3".
      out.push_back({files_[i], "id-" + std::to_string(i), std::nullopt});
    }
    return out;
  }

  // Every line the load showed, then forgets the scene.
  std::vector<std::string> transcript_and_reset() {
    std::vector<std::string> lines = seen_;
    // Load times like "0.013s)" become "#s)", since timing differs between the two runs.
    const std::regex load_time(R"(\d+\.\d+s\))");
    for (const auto& record : logs_.records()) {
      lines.push_back("log " + record.logger + " " + std::regex_replace(record.message, load_time, "#s)"));
    }
    for (const auto& [id, record] : store_.loaded_samples()) {
      // load_time is zeroed and the buffer is replaced by its shape, so the record's repr is the
      // same in both runs.
      ValueMap comparable = record;
      comparable.set("load_time", Value(0.0));
      comparable.set("audio_data", Value(record.get("audio_data")->as_audio()->shape_text()));
      lines.push_back("record " + Value(comparable).repr());
    }
    const auto history = store_.get_load_quality_report();  // never trimmed: only this load's entries
    // history_seen_ skips entries printed by an earlier call, since the report keeps growing.
    for (std::size_t i = history_seen_; i < history.size(); ++i) {
      ValueMap comparable = history[i];
      comparable.set("load_time", Value(0.0));
      lines.push_back("history " + Value(comparable).repr());
    }
    history_seen_ = history.size();
    // Removing every source, clearing seen_ and clearing the logs lets the next load start from an
    // empty store and an empty transcript.
    for (const auto& id : store_.get_sources()) store_.remove_sample(id);
    seen_.clear();
    logs_.clear();
    return lines;
  }

  std::vector<std::string> files_;
  std::vector<std::string> seen_;
  std::size_t history_seen_ = 0;
};

TEST_F(BatchLoadTest, ParallelLoadShowsWhatOneByOneLoadingShows) {
  // Cleared so lines logged while the fixture was built do not show up in the first transcript
  // only.
  logs_.clear();
  // One after another, as a project load did before.
  for (std::size_t i = 0; i < files_.size(); ++i) {
    // The sequential loop plays the hooks by hand: reaching, then question and the substitute
    // found.wav when the file is missing, then added.
    const auto source = sources()[i];
    seen_.push_back("reaching " + std::to_string(i));
    std::string file = source.filepath;
    if (!std::filesystem::exists(file)) {
      seen_.push_back("question " + std::to_string(i));
      file = path("found.wav");
    }
    const auto id = store_.add_audio_to_project(file, source.source_id, source.name);
    seen_.push_back("added " + std::to_string(i) + " " + id.value_or("none"));
  }
  const std::vector<std::string> one_by_one = transcript_and_reset();
  // More than 30 lines shows the comparison covers a real transcript, not two empty ones.
  ASSERT_GT(one_by_one.size(), 30u);

  const std::size_t threads_before = testing::thread_count();
  TransparentSamplerBridge::BatchLoadHooks hooks;
  // Hook bodies push onto seen_ directly, so the expected equality means seen_ is filled in index
  // order even with two workers.
  hooks.reaching = [&](std::size_t i) { seen_.push_back("reaching " + std::to_string(i)); };
  hooks.locate_missing = [&](std::size_t i) -> std::optional<std::string> {
    seen_.push_back("question " + std::to_string(i));
    return path("found.wav");
  };
  hooks.added = [&](std::size_t i, const std::optional<std::string>& id) {
    seen_.push_back("added " + std::to_string(i) + " " + id.value_or("none"));
    // Returning true lets the batch continue; the cancel test returns false.
    return true;
  };
  const auto ids = store_.add_audio_files(sources(), hooks, 2);
  // The thread count returns to its earlier value, so add_audio_files leaves no worker threads
  // behind.
  EXPECT_EQ(testing::thread_count_settled_at(threads_before), threads_before);
  EXPECT_EQ(ids[3], std::nullopt);
  EXPECT_EQ(ids[4], "id-4");
  // Sources keep input order whichever worker finished first, and the failed corrupt file (id-3)
  // leaves a gap.
  EXPECT_EQ(store_.get_sources(), (std::vector<std::string>{"id-0", "id-1", "id-2", "id-4", "id-5", "id-6"}));
  const std::vector<std::string> parallel = transcript_and_reset();
  ASSERT_EQ(parallel.size(), one_by_one.size());
  for (std::size_t i = 0; i < parallel.size(); ++i) EXPECT_EQ(parallel[i], one_by_one[i]) << "line " << i;
}

TEST_F(BatchLoadTest, CancellingStopsTheLoadAndDropsWhatWasDecoded) {
  const std::size_t threads_before = testing::thread_count();
  TransparentSamplerBridge::BatchLoadHooks hooks;
  // added returns true for 0 and 1 and false at index 2. Index 1 has no locate_missing hook, so
  // the missing file is not added. id-2 is still kept, and everything after it is dropped even if
  // already decoded.
  hooks.added = [](std::size_t i, const std::optional<std::string>&) { return i < 2; };
  const auto ids = store_.add_audio_files(sources(), hooks, 2);
  EXPECT_EQ(testing::thread_count_settled_at(threads_before), threads_before);
  EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"id-0", std::nullopt, "id-2", std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt}));
  EXPECT_EQ(store_.get_sources(), (std::vector<std::string>{"id-0", "id-2"}));
  // Only the two kept loads leave a history entry.
  EXPECT_EQ(store_.get_load_quality_report().size(), 2u);
}

TEST_F(SamplerBridgeTest, MonoFromThePrimaryDecoderIsOneDimensionalAndUpperCaseExtensionsPass) {
  // 0.1 s at 44100 Hz is 4410 frames, and an upper-case .WAV extension is accepted.
  testing::write_sine_file(dir_ / "VOICE.WAV", 0.1, 1, 44100);
  const auto id = store_.add_audio_to_project(path("VOICE.WAV"));
  ASSERT_TRUE(id);
  const ValueMap record = *store_.get_sample_info(*id);
  // Mono from the primary decoder is one-dimensional, "(4410,)", unlike the (frames, 1) columns
  // the fallback produces.
  EXPECT_EQ(record.get("audio_data")->as_audio()->shape_text(), "(4410,)");
  EXPECT_EQ(record.get("channels")->as_int(), 1);
  EXPECT_TRUE(logs_.contains(Level::Debug, "Natural mono file: (4410,)"));
}

TEST_F(SamplerBridgeTest, FilesOnlyTheFallbackReadsLoadAsFloat32Columns) {
  // Skipped rather than failed when the ffmpeg tool is missing, because the m4a input is made with
  // it.
  if (!testing::ffmpeg_available()) GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  testing::write_sine_file(dir_ / "src.wav", 0.5, 1, 44100);
  testing::ffmpeg_convert(dir_ / "src.wav", dir_ / "voice.m4a", "-c:a aac");

  const auto id = store_.add_audio_to_project(path("voice.m4a"));
  ASSERT_TRUE(id);
  const ValueMap record = *store_.get_sample_info(*id);
  // 0.5 s at 44100 Hz is 22050 frames, held as a float32 column even for one channel.
  EXPECT_EQ(record.get("audio_data")->as_audio()->shape_text(), "(22050, 1)");
  EXPECT_EQ(record.get("audio_data")->as_audio()->sample_type(), SampleType::Float32);
  EXPECT_EQ(record.get("channels")->as_int(), 1);
  EXPECT_EQ(record.get("bit_depth")->as_text(), "float32");
  EXPECT_EQ(record.get("format")->as_text(), "converted");
  // A fallback read is marked as not quality-preserving, gets one modification note and a "note"
  // in its history entry.
  EXPECT_FALSE(record.get("quality_preserved")->as_bool());
  EXPECT_EQ(record.get("modifications")->as_list().size(), 1u);
  EXPECT_NE(record.get("load_method")->as_text(), TransparentSamplerBridge::kPrimaryLoadMethod);
  EXPECT_TRUE(logs_.contains(Level::Warning, "44100Hz, float32, 1ch ("));
  EXPECT_TRUE(logs_.contains(Level::Info, "Some conversion applied"));
  EXPECT_TRUE(store_.get_load_quality_report().back().contains("note"));
}

TEST_F(SamplerBridgeTest, IdsNamesAndReAddingUnderAnExistingId) {
  testing::write_sine_file(dir_ / "loop.wav", 0.1, 1, 8000);
  testing::write_sine_file(dir_ / "other.wav", 0.2, 2, 8000);
  const auto first = *store_.add_audio_to_project(path("loop.wav"));
  // Adding the same file twice yields two distinct ids.
  const auto second = *store_.add_audio_to_project(path("loop.wav"));
  EXPECT_NE(first, second);
  EXPECT_EQ(store_.get_sample_info(second)->get("name")->as_text(), "loop");

  // An explicit empty name is kept as "", not replaced by the file's stem.
  const auto unnamed = *store_.add_audio_to_project(path("loop.wav"), std::nullopt, "");
  EXPECT_EQ(store_.get_sample_info(unnamed)->get("name")->as_text(), "");

  // Adding under an existing id returns that id and replaces its record in place: the source list
  // keeps its order and first now has other.wav's two channels.
  EXPECT_EQ(store_.add_audio_to_project(path("other.wav"), first, "Other"), first);
  EXPECT_EQ(store_.get_sources(), (std::vector<std::string>{first, second, unnamed}));
  EXPECT_EQ(store_.get_sample_info(first)->get("channels")->as_int(), 2);
}

// ------------------------------------------------------------------ bad input

struct BadInputCase {
  const char* label;
  std::function<std::string(const testing::TempDir&)> make;  // returns the path to add
  // {path} is the form the cases use; it is replaced by the full path that make returns.
  std::string message;                                       // the error text; {name} stands for the file name
};

TEST_F(SamplerBridgeTest, BadInputIsReportedOnceAndNothingIsAdded) {
  // 100 samples at 8000 Hz make a small valid WAV, whose bytes are reused under other names and
  // cut short.
  testing::write_sound_file(dir_ / "ok.wav", std::vector<double>(100, 0.1), 1, 8000);
  const std::string wav = testing::read_bytes(dir_ / "ok.wav");
  // file_with returns a maker that writes the given bytes under the given name.
  const auto file_with = [](const std::string& name, const std::string& bytes) {
    return [=](const testing::TempDir& dir) {
      testing::write_bytes(dir / name, bytes);
      return (dir / name).string();
    };
  };
  // sparse makes a file of a given size without writing its data, so size limits can be hit
  // cheaply.
  const auto sparse = [](const std::string& name, std::uintmax_t size) {
    return [=](const testing::TempDir& dir) {
      std::ofstream(dir / name).close();
      std::filesystem::resize_file(dir / name, size);
      return (dir / name).string();
    };
  };
  const std::vector<BadInputCase> cases = {
      {"missing", [](const testing::TempDir& dir) { return (dir / "gone.wav").string(); }, "File not found: {path}"},
      {"unsupported", file_with("take.Au", wav),
       "Unsupported audio format: .Au\nSupported: WAV, MP3, FLAC, OGG, M4A, AIFF"},
      {"no extension", file_with("take.", wav),
       "Unsupported audio format: \nSupported: WAV, MP3, FLAC, OGG, M4A, AIFF"},
      {"too large", sparse("huge.wav", TransparentSamplerBridge::kMaxFileBytes + 1),
       "File too large: 500.0MB (maximum: 500MB)\n\nConsider:\n• Trimming the audio\n• Converting to a compressed "
       "format\n• Splitting into multiple files"},
      // At exactly the limit the size check passes and decoding fails instead.
      {"size limit", sparse("limit.wav", TransparentSamplerBridge::kMaxFileBytes),
       "Cannot load limit.wav while preserving quality: not a WAV file"},
      {"empty", file_with("empty.wav", ""), "Cannot load empty.wav while preserving quality: the file is empty"},
      {"text", file_with("notes.wav", "just some text, not audio\n"),
       "Cannot load notes.wav while preserving quality: not a WAV file"},
      {"cut header", file_with("cut.wav", wav.substr(0, 20)),
       "Cannot load cut.wav while preserving quality: the file is damaged"},
      {"directory",
       [](const testing::TempDir& dir) {
         std::filesystem::create_directory(dir / "folder.wav");
         return (dir / "folder.wav").string();
       },
       "Cannot read file: [Errno 21] Is a directory: '{path}'"},
  };
  // The same store is reused for every case, so expect_nothing_added also shows earlier cases left
  // nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    error_boxes_.clear();
    logs_.clear();
    const std::string file = c.make(dir_);
    std::string message = c.message;
    // Only the first "{path}" is replaced; six is its length.
    if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, file);
    const std::string name = std::filesystem::path(file).filename().string();

    // Each failure yields exactly one error box, titled "Cannot Load Audio File" with a "Failed to
    // load" body, plus one error log carrying the same message.
    EXPECT_FALSE(store_.add_audio_to_project(file).has_value());
    EXPECT_EQ(
        error_boxes_,
        (std::vector<std::string>{fmt::format("Cannot Load Audio File|Failed to load: {}\n\n{}", name, message)}));
    EXPECT_TRUE(logs_.contains(Level::Error, fmt::format("Cannot add {}: {}", name, message)));
    expect_nothing_added();
  }
}

TEST_F(SamplerBridgeTest, UnreadableFileIsReportedAsPermissionDenied) {
  testing::write_sine_file(dir_ / "locked.wav", 0.1, 1, 8000);
  // The file exists and is valid, but reads are made to fail while refuse_reads is alive.
  FileFaultInjector refuse_reads({.fail_read = true});
  EXPECT_FALSE(store_.add_audio_to_project(path("locked.wav")));
  EXPECT_EQ(error_boxes_.at(0),
            "Cannot Load Audio File|Failed to load: locked.wav\n\nPermission denied: Cannot read "
            "locked.wav");
  expect_nothing_added();
}

TEST_F(SamplerBridgeTest, AudioOfExactly900SecondsLoadsAndLongerIsRefusedWithoutTheFallback) {
  // 900 × 8000 samples at 8000 Hz is exactly 900 s; unsigned 8-bit keeps the file to one byte per
  // sample.
  const std::vector<double> exact(900 * 8000, 0.0);
  testing::write_sound_file(dir_ / "exact.wav", exact, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  EXPECT_TRUE(store_.add_audio_to_project(path("exact.wav")).has_value());

  // 9005 × 800 = 7,204,000 samples, 900.5 s, which the message rounds to "15.0 minutes".
  std::vector<double> longer(9005 * 800, 0.0);  // 900.5 s
  testing::write_sound_file(dir_ / "long.wav", longer, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  logs_.clear();
  EXPECT_FALSE(store_.add_audio_to_project(path("long.wav")).has_value());
  EXPECT_EQ(error_boxes_.back(),
            "Cannot Load Audio File|Failed to load: long.wav\n\nAudio file too long: 15.0 minutes (maximum: 15 "
            "minutes)\n\nFor longer audio:\n• Split into shorter segments\n• This prevents memory exhaustion\n"
            "• Spatial audio works best with shorter sources");
  // Too-long audio is refused outright; the fallback decoder is not tried.
  EXPECT_FALSE(logs_.contains("Trying FFmpeg fallback decoder"));
  // Only exact.wav stays stored.
  EXPECT_EQ(store_.loaded_samples().size(), 1u);
}

TEST(SamplerBridgeDecoders, SupportedFormatsAndMessagesFollowTheAvailableDecoders) {
  // A plain test without the fixture, so it resets the state manager and sets up its own directory
  // and log capture.
  reset_state_manager_for_testing();
  testing::TempDir dir;
  testing::write_sound_file(dir / "a.wav", std::vector<double>(100, 0.1), 1, 8000);
  ScopedLogCapture logs;

  SamplerBridge both;
  // With both decoders the list is sorted and free of duplicates; with only the fallback it
  // shrinks to the four extensions it adds.
  EXPECT_EQ(both.get_supported_formats(),
            (std::vector<std::string>{".aiff", ".au",   ".avr", ".caf", ".flac", ".htk",  ".m4a",
                                      ".mat4", ".mat5", ".mp3", ".ogg", ".pvf",  ".rf64", ".sd2",
                                      ".sds",  ".svx",  ".voc", ".w64", ".wav",  ".wma",  ".xi"}));

  SamplerBridge fallback_only({.primary = false, .fallback = true});
  EXPECT_EQ(fallback_only.get_supported_formats(), (std::vector<std::string>{".m4a", ".mp3", ".ogg", ".wma"}));
  // FFmpeg reads the WAV file too.
  EXPECT_TRUE(fallback_only.add_audio_to_project((dir / "a.wav").string()).has_value());

  SamplerBridge none({.primary = false, .fallback = false});
  EXPECT_TRUE(none.get_supported_formats().empty());
  // load_audio_file reports failure in the result record rather than through an error box: the
  // error text, which decoders were available, and the path.
  const LoadResult result = none.load_audio_file((dir / "a.wav").string());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.record.get("error")->as_text(),
            "Cannot load a.wav while preserving quality - No audio libraries available");
  EXPECT_EQ(result.record.get("available_methods")->repr(), "{'libsndfile': False, 'ffmpeg': False}");
  EXPECT_EQ(result.record.get("file")->as_text(), (dir / "a.wav").string());
  // Without an error box the store still works.
  EXPECT_FALSE(none.add_audio_to_project((dir / "a.wav").string()).has_value());
}

// ------------------------------------------------------------------ reading and removal

TEST_F(SamplerBridgeTest, GetAudioDataReturnsViewsOfTheRequestedFrames) {
  // A float WAV keeps samples exact, so slices can be compared with == against the whole buffer.
  const std::string id = add_sine("four.wav", 4.0, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const AudioBufferPtr whole = store_.get_audio_data(id);
  // With no range the same buffer pointer comes back as from get_source_audio.
  EXPECT_EQ(whole, store_.get_source_audio(id));

  const AudioBufferPtr part = store_.get_audio_data(id, 1.5, 2.0);
  // Start 1.5 s × 48000 = frame 72000, length 2.0 s × 48000 = 96000 frames, so the last frame is
  // 167999.
  ASSERT_EQ(part->frames(), 96000u);  // frames 72000 .. 167999
  EXPECT_EQ(part->sample(0, 0), whole->sample(72000, 0));
  EXPECT_EQ(part->sample(95999, 0), whole->sample(167999, 0));
  EXPECT_EQ(part->storage(), whole->storage());  // a view, not a copy

  // Start 168000 leaves 24000 of the 192000 frames, so the slice stops at the end instead of
  // failing.
  EXPECT_EQ(store_.get_audio_data(id, 3.5, 2.0)->frames(), 24000u);  // cut at the end
  // A start past the end yields an empty buffer, not null; only an unknown id gives nullptr.
  EXPECT_EQ(store_.get_audio_data(id, 5.0)->frames(), 0u);
  EXPECT_EQ(store_.get_audio_data(id, 0.0, 0.5)->frames(), 24000u);
  EXPECT_EQ(store_.get_audio_data("missing"), nullptr);
  EXPECT_EQ(store_.get_audio_duration(id), 4.0);
  EXPECT_EQ(store_.get_audio_duration("missing"), 0.0);
}

TEST_F(SamplerBridgeTest, RemovalHandsTheRecordOverWholeAndItCanBePutBack) {
  const std::string gone = add_sine("gone.wav", 0.1, 1, 8000);
  const std::string kept = add_sine("kept.wav", 0.1, 1, 8000);
  const AudioBufferPtr audio = store_.get_source_audio(gone);

  // remove_source and remove_sample reach the same record: once one removed it, the other returns
  // false.
  EXPECT_TRUE(store_.remove_source(gone));
  EXPECT_FALSE(store_.has_sample(gone));
  EXPECT_TRUE(logs_.contains(Level::Info, "Removed 'gone'"));
  EXPECT_FALSE(store_.remove_sample(gone));

  // take_sample hands back the whole record and empties the store; a second take finds nothing.
  const std::optional<ValueMap> taken = store_.take_sample(kept);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(store_.loaded_samples().empty());
  EXPECT_FALSE(store_.take_sample(kept).has_value());
  store_.restore_sample(kept, *taken);
  // The restored record prints the same as the taken one, and no event fired for removal or
  // restore.
  EXPECT_EQ(Value(*store_.get_sample_info(kept)).repr(), Value(*taken).repr());
  EXPECT_TRUE(events_.empty());
}

// ------------------------------------------------------------------ editing

TEST_F(SamplerBridgeTest, UpdatingAudioStoresTheBufferWithItsLengthAndANote) {
  const std::string id = add_sine("edit.wav", 1.0, 1, 8000);
  const AudioBufferPtr original = store_.get_source_audio(id);
  // 1 s at 8000 Hz is 8000 frames, so the first 4000 are 0.5 s.
  const AudioBufferPtr half = original->slice(0, 4000);

  ASSERT_TRUE(store_.update_source_audio(id, half));
  const ValueMap record = *store_.get_sample_info(id);
  EXPECT_EQ(record.get("audio_data")->as_audio(), half);
  // duration and frames are recomputed from the new buffer: 4000 / 8000 Hz = 0.5 s.
  EXPECT_EQ(record.get("duration")->as_real(), 0.5);
  EXPECT_EQ(record.get("frames")->as_int(), 4000);
  // rfind at position 0 tests for a prefix; the text after "at " varies.
  EXPECT_EQ(record.get("modifications")->as_list().back().as_text().rfind("Audio processed at ", 0), 0u);
  EXPECT_TRUE(logs_.contains(Level::Info, "Updated audio for " + id));
  EXPECT_TRUE(events_.empty());

  EXPECT_FALSE(store_.update_source_audio("missing", half));
  // A null buffer is refused and logged, and the stored audio stays the earlier half.
  EXPECT_FALSE(store_.update_source_audio(id, nullptr));
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to update audio: "));
  EXPECT_EQ(store_.get_source_audio(id), half);
}

TEST_F(SamplerBridgeTest, RenamingAppendsANoteEvenForTheSameName) {
  const std::string id = add_sine("bass.wav", 0.1, 1, 8000);
  // Renaming to the current name still succeeds and adds a note, hence two notes.
  ASSERT_TRUE(store_.rename_source(id, "bass"));
  ASSERT_TRUE(store_.rename_source(id, "Sub Bass"));
  const ValueMap record = *store_.get_sample_info(id);
  EXPECT_EQ(record.get("name")->as_text(), "Sub Bass");
  const auto& notes = record.get("modifications")->as_list();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].as_text().rfind("Renamed from 'bass' to 'Sub Bass' at ", 0), 0u);
  EXPECT_TRUE(logs_.contains(Level::Info, "Renamed source " + id + ": 'bass' → 'Sub Bass'"));
  EXPECT_TRUE(events_.empty());

  EXPECT_FALSE(store_.rename_source("missing", "x"));
  EXPECT_TRUE(logs_.contains(Level::Error, "Source missing not found for renaming"));
}

TEST_F(SamplerBridgeTest, GainAndPanAreKeptInTheRecord) {
  const std::string a = add_sine("a.wav", 0.1, 1, 8000);
  // A fresh source starts at gain 1.0 and pan 0.0.
  EXPECT_EQ(Value(*store_.get_source_info(a)).repr(), "{'id': '" + a + "', 'name': 'a', 'gain': 1.0, 'pan': 0.0}");
  ASSERT_TRUE(store_.set_source_gain(a, 2.0));
  ASSERT_TRUE(store_.set_source_pan(a, -0.5));
  const ValueMap info = *store_.get_source_info(a);
  EXPECT_EQ(info.get("gain")->as_real(), 2.0);
  EXPECT_EQ(info.get("pan")->as_real(), -0.5);

  EXPECT_FALSE(store_.set_source_gain("x", 1.0));
  EXPECT_FALSE(store_.set_source_pan("x", 0.0));
  // Unknown ids give false or nullopt from every setter and getter.
  EXPECT_FALSE(store_.get_source_info("x").has_value());
  EXPECT_FALSE(store_.get_source_sample_rate("x").has_value());
  EXPECT_EQ(store_.get_source_sample_rate(a), 8000);
}

// ------------------------------------------------------------------ normalisation

TEST_F(SamplerBridgeTest, NormalisationEvensOutRmsLevelsInTheSharedBuffers) {
  // Constant signals: RMS equals the value.
  const auto write_constant = [&](const std::string& name, double value) {
    // 1000 equal samples in double format, so each file's RMS is exactly its value.
    testing::write_sound_file(dir_ / name, std::vector<double>(1000, value), 1, 8000, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    return *store_.add_audio_to_project(path(name));
  };
  const std::string quiet = write_constant("quiet.wav", 0.1);
  const std::string loud = write_constant("loud.wav", 0.3);
  const std::string silent = write_constant("silent.wav", 0.0);

  store_.normalize_audio_levels({quiet, loud, silent, "missing"});
  // 0.2 is the mean of the two non-zero levels 0.1 and 0.3; the gains are 0.2 / 0.1 = 2.00 and 0.2
  // / 0.3 ≈ 0.67. The stored buffers themselves are scaled.
  EXPECT_NEAR(store_.get_source_audio(quiet)->sample(500, 0), 0.2, 1e-12);
  EXPECT_NEAR(store_.get_source_audio(loud)->sample(500, 0), 0.2, 1e-12);
  // The silent source gets no gain and stays at zero.
  EXPECT_EQ(store_.get_source_audio(silent)->sample(500, 0), 0.0);
  // The count in the log is of ids passed, including "missing".
  EXPECT_TRUE(logs_.contains(Level::Info, "Normalizing audio levels for 4 sources"));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Normalized '" + quiet + "': gain=2.00"));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Normalized '" + loud + "': gain=0.67"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Audio level normalization complete"));

  logs_.clear();
  store_.normalize_audio_levels({"missing", "other"});
  // When none of the ids has audio, only a warning is logged.
  EXPECT_TRUE(logs_.contains(Level::Warning, "No audio data to normalize"));
  logs_.clear();
  store_.normalize_audio_levels({});
  // An empty list logs nothing at all.
  EXPECT_TRUE(logs_.records().empty());
}

}  // namespace
}  // namespace qiro
