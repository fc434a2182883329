/*
 * Tests the logging layer: setup_logging writes one log file per day under the home folder in a
 * "time - logger - LEVEL - message" record format, thresholds follow the dotted logger names,
 * exception records add a line with the type, and records from concurrent threads stay whole
 * lines. DeferLogging holds a thread's records until replay() writes them in the order the caller
 * chooses. Tests that set up file logging call reset_sinks() afterwards so that no sink carries
 * over into the next test.
 */
#include "core/base/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/temp_dir.h"

namespace qiro::log {
namespace {

// Returns an empty list when the file cannot be opened.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggingToFile : public ::testing::Test {
 protected:
  // TearDown runs before the member home is destroyed, so the sinks let go of the log file before
  // the temporary home goes.
  void TearDown() override { reset_sinks(); }
  testing::ScopedTempHome home;
};

TEST_F(LoggingToFile, DayFileIsAppendedWithTheRecordFormat) {
  setup_logging({Console::None, true});
  get_logger("core.state_manager").info("State Manager initialized");
  // Resetting the sinks and setting up again stands for a second start on the same day; the logger
  // returned by setup_logging is the one named __main__.
  reset_sinks();
  // A second start on the same day appends to the same file.
  Logger& main_logger = setup_logging({Console::None, true});
  main_logger.warning("second run");

  const auto path = log_file_path(home.path());
  // The file name carries the day as eight digits.
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(qiro_studio_\d{8}\.log)")));
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex record(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - core\.state_manager - INFO - State Manager initialized)");
  EXPECT_TRUE(std::regex_match(lines[0], record)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" - __main__ - WARNING - second run")) << lines[1];
}

TEST_F(LoggingToFile, ThresholdsFollowTheNameHierarchy) {
  // Below, encoders drop INFO but keep WARNING, state_manager and spatial_player drop DEBUG, and
  // spatial_player and qiro_export keep INFO, so three lines are expected.
  setup_logging({Console::None, true});
  get_logger("core.qiro.codec.encoders").info("codec info");
  get_logger("core.qiro.codec.encoders").warning("codec warning");
  get_logger("core.state_manager").debug("core debug");
  get_logger("gui.panels.spatial_player").debug("panel debug");
  get_logger("gui.panels.spatial_player").info("panel info");
  get_logger("core.qiro_export").info("export info");
  const auto lines = read_lines(log_file_path(home.path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("core.qiro.codec.encoders - WARNING - codec warning"));
  EXPECT_TRUE(lines[1].ends_with("gui.panels.spatial_player - INFO - panel info"));
  EXPECT_TRUE(lines[2].ends_with("core.qiro_export - INFO - export info"));
}

TEST_F(LoggingToFile, ExceptionRecordCarriesTypeAndText) {
  setup_logging({Console::None, true});
  try {
    throw std::invalid_argument("bad order");
  } catch (const std::exception& e) {
    // exception() logs at ERROR and writes a second line with the exception's type name and its
    // text.
    get_logger("__main__").exception("Error starting QIRO Studio: {}", e.what());
  }
  const auto lines = read_lines(log_file_path(home.path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" - __main__ - ERROR - Error starting QIRO Studio: bad order"));
  EXPECT_EQ(lines[1], "std::invalid_argument: bad order");
}

TEST_F(LoggingToFile, RecordsFromManyThreadsNeverInterleave) {
  setup_logging({Console::None, true});
  // 2400 records of more than 200 characters each; any interleaving of two records would break a
  // line's match below.
  constexpr int kThreads = 8, kRecords = 300;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Logger& logger = get_logger("core.thread" + std::to_string(t));
      for (int i = 0; i < kRecords; ++i) logger.info("record {} of thread {} {}", i, t, std::string(200, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = read_lines(log_file_path(home.path()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  const std::regex record(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - core\.thread\d - INFO - record \d+ of thread \d x{200})");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, record)) << line;
}

TEST(Logging, DeferredRecordsAreWrittenWhenReplayedInTheChosenOrder) {
  // The capture keeps records in memory, so this test needs no file or temporary home.
  ScopedLogCapture capture;
  DeferredRecords first, second;
  std::thread worker([&] {
    // Records made while a DeferLogging is alive go into its DeferredRecords instead of the
    // capture; the DEBUG record falls below the threshold and is not kept, hence one record in
    // second.
    DeferLogging defer(second);
    get_logger("core.worker").info("second {}", 2);
    get_logger("core.worker").debug("below the threshold");
  });
  worker.join();
  {
    DeferLogging defer(first);
    get_logger("core.caller").warning("first");
  }
  get_logger("core.caller").info("now");
  // Only the record made outside both deferrals has reached the capture so far.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"now"}));
  EXPECT_EQ(second.size(), 1u);
  // Replaying first and then second puts the caller's record before the worker's, although the
  // worker logged earlier.
  first.replay();
  second.replay();
  second.replay();  // replaying forgets the records
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].logger, "core.caller");
  EXPECT_EQ(records[1].level, Level::Warning);
  EXPECT_EQ(records[1].message, "first");
  EXPECT_EQ(records[2].logger, "core.worker");
  EXPECT_EQ(records[2].message, "second 2");
}

TEST(Logging, SetupFailsWhenTheFolderCannotBeCreated) {
  testing::ScopedTempHome home;
  // A file where the folder belongs makes creating the log folder fail with a filesystem_error;
  // reset_sinks follows because this test has no fixture to do it.
  testing::write_bytes(home.path() / ".qiro_studio", "a file where the folder should be");
  EXPECT_THROW(setup_logging({Console::None, true}), std::filesystem::filesystem_error);
  reset_sinks();
}

}  // namespace
}  // namespace qiro::log
