// `qiro export`, `ambix` and `binaural` when their output cannot be written:
// a fault at open (an unwritable folder), after some bytes (a full disk) or
// at the final rename. The user sees exit status 1 with one line naming the
// output, the previous file stays byte for byte, no temporary file is left.

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/project.h"
#include "core/qiro/codec/io.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"

namespace qiro::tools {
namespace {

namespace fs = std::filesystem;
using qiro::testing::read_bytes;
using qiro::testing::run_qiro;
using qiro::testing::write_bytes;

// Writes 4800 mono 16-bit samples at 48000 Hz, so the tone lasts 0.1 s, as the input that the
// export case's project points at.
void write_tone(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A fatal assertion here returns only from write_tone, so the test that called it goes on with a
  // missing file and fails later instead of stopping here.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<double> samples(4800);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5 * std::sin(0.05 * static_cast<double>(i));
  sf_writef_double(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

// A command with its input prepared in a folder; returns the arguments.
struct CommandCase {
  const char* name;
  const char* output_name;
  std::function<std::vector<std::string>(const fs::path& dir, const fs::path& output)> prepare;
};

// Builds a project whose single source names the tone by its full path, saves it next to the tone,
// and returns the export arguments for that project.
std::vector<std::string> prepare_export(const fs::path& dir, const fs::path& output) {
  write_tone(dir / "tone.wav");
  QIROProject project;
  project.add_source("a", "Tone", (dir / "tone.wav").string(), {Value(1.0), Value(0.0), Value(2.0)});
  write_bytes(dir / "scene.qiroproject", json_dumps(project.to_dict(), JsonLayout::Indented));
  return {"export", (dir / "scene.qiroproject").string(), "-o", output.string()};
}

// Both the ambix and binaural cases read this same scene, so only the command differs between
// them.
fs::path write_scene(const fs::path& dir) {
  codec::QIROFileWriter writer(1, 48000);
  writer.add_layer("a", codec::AmbisonicSignal::Constant(4, 2000, 0.25), {{"type", Value("a")}});
  writer.write_file(dir / "scene.qiro");
  return dir / "scene.qiro";
}

// Pairs a fault plan with the two fixed pieces of the error line the user must see for it.
struct FaultCase {
  const char* name;
  FileFaultInjector::Plan plan;
  const char* message;  // what the failure line says about the output, before its path
  const char* reason;   // what it says after the path
};

using WriteFaultCase = std::tuple<CommandCase, FaultCase>;

class CommandWriteFaults : public ::testing::TestWithParam<WriteFaultCase> {
 protected:
  qiro::testing::TempDir dir_;
};

// Runs each command under each fault, then again without it, all in one fresh temporary folder per
// case.
TEST_P(CommandWriteFaults, ExitOneWithOneLineKeepTheOldFileAndLeaveNoTemporaryFile) {
  const auto& [command, fault] = GetParam();
  const fs::path output = dir_ / command.output_name;
  const std::vector<std::string> args = command.prepare(dir_.path(), output);
  // The output already exists with known bytes, so any partial write or early replacement would
  // change it.
  write_bytes(output, "previous");
  // Snapshots the folder after the inputs and old output exist; a leftover temporary file or a
  // deleted file makes the later set comparison fail.
  std::set<fs::path> before;
  for (const auto& entry : fs::directory_iterator(dir_.path())) before.insert(entry.path());

  FileFaultInjector::Plan plan = fault.plan;
  // Narrows the plan to the output path alone, so only operations on the output can fail.
  plan.applies_to = [output](const fs::path& path) { return path == output; };
  testing::CliResult result;
  {
    // The injector lives only in this block, so it is gone before the fault-free run at the end.
    FileFaultInjector injector(plan);
    result = run_qiro(args);
  }
  EXPECT_EQ(result.exit_code, 1);
  const std::string prefix = std::string("qiro ") + args.front() + ": ";
  // rfind at position 0 tests for a prefix; for ambix at open it must start with "qiro ambix:
  // Cannot create " followed by the output path.
  EXPECT_EQ(result.last_error_line().rfind(prefix + fault.message + " " + output.string(), 0), 0u) << result.err;
  EXPECT_TRUE(result.last_error_line().ends_with(std::string(": ") + fault.reason)) << result.err;
  std::size_t failure_lines = 0;
  // Counts every occurrence of the prefix across all of stderr, so a second failure line anywhere
  // fails the check.
  for (std::size_t at = result.err.find(prefix); at != std::string::npos; at = result.err.find(prefix, at + 1))
    ++failure_lines;
  EXPECT_EQ(failure_lines, 1u) << result.err;
  EXPECT_EQ(read_bytes(output), "previous");
  std::set<fs::path> after;
  for (const auto& entry : fs::directory_iterator(dir_.path())) after.insert(entry.path());
  EXPECT_EQ(after, before) << "a temporary file was left";

  // Without the fault the same command replaces the file.
  ASSERT_EQ(run_qiro(args).exit_code, 0);
  // Shows the command itself can replace the file, so the earlier failure came from the injected
  // fault.
  EXPECT_NE(read_bytes(output), "previous");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandWriteFaults,
    ::testing::Combine(
        ::testing::Values(
            CommandCase{"Export", "out.qiro", prepare_export},
            CommandCase{"Ambix", "out.wav",
                        [](const fs::path& dir, const fs::path& output) {
                          return std::vector<std::string>{"ambix", write_scene(dir).string(), "-o", output.string()};
                        }},
            CommandCase{"Binaural", "out.wav",
                        [](const fs::path& dir, const fs::path& output) {
                          return std::vector<std::string>{"binaural", write_scene(dir).string(), "-o", output.string()};
                        }}),
        ::testing::Values(FaultCase{"AtOpen", {.fail_open = true}, "Cannot create", "permission denied"},
                          FaultCase{"AtTheHeader", {.fail_after_bytes = 10}, "Cannot write", "the disk is full"},
                          FaultCase{"Midway", {.fail_after_bytes = 3000}, "Cannot write", "the disk is full"},
                          FaultCase{"AtRename", {.fail_rename = true}, "Cannot replace", "permission denied"})),
    [](const ::testing::TestParamInfo<WriteFaultCase>& info) {
      // Names each case as command and fault, such as Export_AtOpen; three commands by four faults
      // give twelve cases.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace qiro::tools
