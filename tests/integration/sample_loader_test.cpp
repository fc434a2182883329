#include "integration/sample_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "integration/audio_fixtures.h"
#include "integration/sample_record.h"
#include "support/temp_dir.h"

namespace qiro {
namespace {

// The loader on its own: no store, no state manager, no main window.
TEST(SampleLoader, BuildsTheDecodedRecordAndItsHistoryEntryWithoutAStore) {
  testing::TempDir dir;
  testing::write_sine_file(dir / "pad.flac", 0.25, 2, 32000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  const SampleLoader loader;

  const LoadResult result = loader.load((dir / "pad.flac").string());
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.record.keys(), (std::vector<std::string>{"audio_data", "sample_rate", "channels", "bit_depth",
                                                            "format", "duration", "frames", "filepath", "load_method",
                                                            "load_time", "quality_preserved", "modifications"}));
  const AudioBufferPtr audio = sample_record::audio_data(result.record);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->shape_text(), "(8000, 2)");
  EXPECT_EQ(sample_record::sample_rate(result.record), 32000);
  EXPECT_EQ(result.record.get("format")->as_text(), "FLAC");
  EXPECT_EQ(result.record.get("load_method")->as_text(), SampleLoader::kPrimaryLoadMethod);

  ASSERT_TRUE(result.history_entry.has_value());
  EXPECT_EQ(result.history_entry->get("file")->as_text(), "pad.flac");
  EXPECT_EQ(result.history_entry->get("original_format")->as_text(), "32000Hz, PCM_16, 2ch");

  const LoadResult missing = loader.load((dir / "gone.wav").string());
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.record.get("error")->as_text(), "File not found: " + (dir / "gone.wav").string());
  EXPECT_FALSE(missing.history_entry.has_value());
}

// Several threads load through one loader at once, as a parallel decode does.
TEST(SampleLoader, LoadsOnSeveralThreadsAtOnce) {
  testing::TempDir dir;
  constexpr int kFiles = 4;
  for (int i = 0; i < kFiles; ++i) {
    testing::write_sine_file(dir / ("take" + std::to_string(i) + ".wav"), 0.1 * (i + 1), 1, 8000);
  }
  const SampleLoader loader;
  std::vector<LoadResult> results(kFiles);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i) {
    threads.emplace_back([&, i] { results[i] = loader.load((dir / ("take" + std::to_string(i) + ".wav")).string()); });
  }
  for (auto& thread : threads) thread.join();

  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].success);
    EXPECT_EQ(results[i].record.get("frames")->as_int(), 800 * (i + 1));
    EXPECT_EQ(results[i].history_entry->get("file")->as_text(), "take" + std::to_string(i) + ".wav");
  }
}

// A float file holding NaN and infinities loads, through either decoder,
// with 0 in their place, the other samples as written and one warning.
TEST(SampleLoader, NonFiniteSamplesLoadAsZeroWithOneWarning) {
  testing::TempDir dir;
  std::vector<double> samples = testing::sine_samples(500, 2, 8000);
  const std::size_t bad_at[] = {3, 400, 999};
  samples[bad_at[0]] = std::numeric_limits<double>::quiet_NaN();
  samples[bad_at[1]] = std::numeric_limits<double>::infinity();
  samples[bad_at[2]] = -std::numeric_limits<double>::infinity();
  testing::write_sound_file(dir / "take.wav", samples, 2, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

  for (const DecoderAvailability decoders : {DecoderAvailability{true, false}, DecoderAvailability{false, true}}) {
    SCOPED_TRACE(decoders.primary ? "libsndfile" : "FFmpeg");
    log::ScopedLogCapture capture;
    const LoadResult result = SampleLoader(decoders).load((dir / "take.wav").string());
    ASSERT_TRUE(result.success);
    const std::vector<double> loaded = sample_record::audio_data(result.record)->to_double();
    ASSERT_EQ(loaded.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const bool bad = std::find(std::begin(bad_at), std::end(bad_at), i) != std::end(bad_at);
      ASSERT_EQ(loaded[i], bad ? 0.0 : static_cast<double>(static_cast<float>(samples[i]))) << i;
    }
    std::vector<std::string> warnings;
    for (const auto& record : capture.records()) {
      if (record.message.find("non-finite") != std::string::npos) warnings.push_back(record.message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "take.wav held 3 non-finite samples (NaN or infinity); they were replaced by 0"});
    EXPECT_TRUE(capture.contains(log::Level::Warning, warnings.empty() ? "?" : warnings[0]));
  }
}

// ------------------------------------------------------------- hostile files

// The bytes of a file up to `fraction` of its length.
std::string first_part(const std::filesystem::path& path, double fraction) {
  const std::string bytes = testing::read_bytes(path);
  return bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
}

// Offset of the n-th Ogg page (from 0).
std::size_t ogg_page(const std::string& bytes, int n) {
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = bytes.find("OggS", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) throw std::logic_error("fewer Ogg pages");
  }
  return at;
}

struct HostileCase {
  const char* name;
  // Makes the file in the folder and returns the path to load.
  std::function<std::string(const testing::TempDir&)> make;
  // The error; {path} stands for the path.
  std::string error;
};

std::function<std::string(const testing::TempDir&)> file_with(const std::string& name,
                                                              std::function<std::string()> bytes) {
  return [=](const testing::TempDir& dir) {
    testing::write_bytes(dir / name, bytes());
    return (dir / name).string();
  };
}

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(33);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string sine_file(const std::string& name, int format, double seconds = 1.0) {
  testing::TempDir dir;
  testing::write_sine_file(dir / name, seconds, 1, 8000, format);
  return testing::read_bytes(dir / name);
}

// Files made as an attacker or an unlucky user would make them fail at once,
// with the message of the step that failed followed by the reason, and
// never block (a named pipe, a device) or read without end.
const HostileCase kHostileCases[] = {
    {"NamedPipe",
     [](const testing::TempDir& dir) {
       ::mkfifo((dir / "pipe.mp3").c_str(), 0600);
       return (dir / "pipe.mp3").string();
     },
     "Cannot read file: {path} is not a regular file (a named pipe)"},
    {"Device",
     [](const testing::TempDir& dir) {
       std::filesystem::create_symlink("/dev/zero", dir / "zero.mp3");
       return (dir / "zero.mp3").string();
     },
     "Cannot read file: {path} is not a regular file (a device)"},
    {"ZerosNamedMp3",
     [](const testing::TempDir& dir) {
       std::ofstream(dir / "zeros.mp3").close();
       std::filesystem::resize_file(dir / "zeros.mp3", 64u << 20);  // sparse: 64 MB of zeros
       return (dir / "zeros.mp3").string();
     },
     "Cannot load zeros.mp3 while preserving quality: not an MP3 file"},
    {"TextNamedWav", file_with("notes.wav", [] { return std::string("just some text, not audio\n"); }),
     "Cannot load notes.wav while preserving quality: not a WAV file"},
    {"RandomBytesNamedWav", file_with("noise.wav", [] { return random_bytes(1 << 16); }),
     "Cannot load noise.wav while preserving quality: not a WAV file"},
    {"RandomBytesNamedOgg", file_with("noise.ogg", [] { return random_bytes(1 << 16); }),
     "Cannot load noise.ogg while preserving quality: not an OGG file"},
    {"Empty", file_with("empty.wav", [] { return std::string(); }),
     "Cannot load empty.wav while preserving quality: the file is empty"},
    {"WavWithoutFrames", file_with("none.wav", [] { return testing::crafted_wav(1, 0, 0); }),
     "Cannot load none.wav while preserving quality: no audio could be decoded from none.wav"},
    {"OggCutInsideItsHeaders",
     file_with("headers.ogg",
               [] {
                 const std::string ogg = sine_file("s.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
                 return ogg.substr(0, ogg_page(ogg, 1) + 100);
               }),
     "Cannot load headers.ogg while preserving quality: the file is cut short"},
    {"OggCutInsideItsFirstAudioPage",
     file_with("page.ogg",
               [] {
                 const std::string ogg = sine_file("s.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
                 return ogg.substr(0, ogg_page(ogg, 2) + 100);
               }),
     "Cannot load page.ogg while preserving quality: the file is cut short"},
    {"SixtyFiveThousandChannels", file_with("wide.wav", [] { return testing::crafted_wav(65535, 1, 65535); }),
     "Cannot load wide.wav while preserving quality: too many channels (65535, at most 1024)"},
    {"EmptyPath", [](const testing::TempDir&) { return std::string(); }, "File not found: no file path is given"},
};

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, FailAtOnceWithTheReason) {
  const HostileCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = c.make(dir);
  std::string expected = c.error;
  if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);

  const LoadResult result = SampleLoader().load(path);
  EXPECT_FALSE(result.success);
  ASSERT_NE(result.record.get("error"), nullptr);
  EXPECT_EQ(result.record.get("error")->as_text(), expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileFiles, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The read block is a number of samples, not frames: a file of many channels
// loads as it is (its memory is measured in bench/).
TEST(SampleLoader, FilesOfManyChannelsLoadUpToTheLimit) {
  testing::TempDir dir;
  testing::write_bytes(dir / "wide.wav", testing::crafted_wav(1024, 3, 3 * 1024));
  const LoadResult result = SampleLoader().load((dir / "wide.wav").string());
  ASSERT_TRUE(result.success);
  EXPECT_EQ(sample_record::audio_data(result.record)->shape_text(), "(3, 1024)");
}

struct SizeLimitCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> write;
  std::string reason;
};

// A source is refused when it decodes to more than the limit: before
// decoding when the header tells the length (both figures given, the
// fallback decoder not asked), at the limit otherwise.
TEST(SampleLoader, SourcesThatDecodeBeyondTheSizeLimitAreRefused) {
  constexpr std::uint64_t kLimit = 1 << 20;  // 1 MB; 2 s of 48 kHz stereo decode to 1.5 MB
  testing::TempDir dir;
  std::vector<SizeLimitCase> cases = {
      {"silence.flac",
       [](const std::filesystem::path& path) {
         testing::write_sound_file(path, std::vector<double>(2 * 48000 * 2, 0.0), 2, 48000,
                                   SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
       },
       "decodes to 1.5 MB, more than the 1.0 MB limit"},
  };
  if (testing::ffmpeg_available()) {
    cases.push_back({"silence.mp3",
                     [&](const std::filesystem::path& path) {
                       testing::write_sound_file(dir / "src.wav", std::vector<double>(2 * 48000 * 2, 0.0), 2, 48000);
                       testing::ffmpeg_convert(dir / "src.wav", path, "-write_xing 0");
                     },
                     "decodes to more than the 1.0 MB limit"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(dir / c.name);
    const LoadResult refused = SampleLoader({}, kLimit).load((dir / c.name).string());
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.record.get("error")->as_text(),
              fmt::format("Cannot load {} while preserving quality: {}", c.name, c.reason));
    EXPECT_TRUE(SampleLoader({}, 4 * kLimit).load((dir / c.name).string()).success);
  }
}

// A file cut short loads what could be decoded, and the warning gives the
// length the header announced and the length decoded.
TEST(SampleLoader, FilesCutShortLoadWhatTheyHoldWithAWarningGivingBothLengths) {
  testing::TempDir dir;
  struct Cut {
    std::string name;
    std::string warning;  // {frames} and {seconds}: what was decoded
  };
  std::vector<Cut> cuts = {
      {"half.flac",
       "half.flac: the file is cut short: its header announces 320000 frames (40.00 s), only {frames} "
       "frames ({seconds} s) could be decoded"},
      {"half.ogg",
       "half.ogg: the file is cut short: the stream has no end, {frames} frames ({seconds} s) could be "
       "decoded"},
  };
  testing::write_sine_file(dir / "full.flac", 40.0, 1, 8000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  testing::write_sine_file(dir / "full.ogg", 40.0, 1, 8000, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  if (testing::ffmpeg_available()) {
    testing::write_sine_file(dir / "src.wav", 40.0, 1, 8000);
    testing::ffmpeg_convert(dir / "src.wav", dir / "full.mp3");  // with its length in a Xing header
    cuts.push_back({"half.mp3",
                    "half.mp3: the file is cut short: its header announces 320000 frames (40.00 s), only "
                    "{frames} frames ({seconds} s) could be decoded"});
  }
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const std::string extension = std::filesystem::path(cut.name).extension().string();
    testing::write_bytes(dir / cut.name, first_part(dir / ("full" + extension), 0.5));
    log::ScopedLogCapture capture;
    const LoadResult result = SampleLoader().load((dir / cut.name).string());
    ASSERT_TRUE(result.success);
    const auto frames = static_cast<std::size_t>(result.record.get("frames")->as_int());
    EXPECT_GT(frames, 100000u);
    EXPECT_LT(frames, 220000u);
    std::string warning = cut.warning;
    warning.replace(warning.find("{frames}"), 8, std::to_string(frames));
    warning.replace(warning.find("{seconds}"), 9, fmt::format("{:.2f}", static_cast<double>(frames) / 8000.0));
    EXPECT_TRUE(capture.contains(log::Level::Warning, warning)) << warning;
  }
}

}  // namespace
}  // namespace qiro
