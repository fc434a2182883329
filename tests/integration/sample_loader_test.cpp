#include "integration/sample_loader.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qiro
