#include "integration/sample_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace qiro
