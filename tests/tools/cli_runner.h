#pragma once
// Runs the `qiro` command line in-process and collects its exit code and
// standard output and error.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "tools/cli.h"

namespace qiro::testing {

struct CliResult {
  int exit_code = -1;
  std::string out;
  std::string err;

  // The last non-empty line of standard error (the failure report).
  std::string last_error_line() const {
    std::string text = err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto pos = text.rfind('\n');
    return pos == std::string::npos ? text : text.substr(pos + 1);
  }
};

inline CliResult run_qiro(std::vector<std::string> args) {
  args.insert(args.begin(), "qiro");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  CliResult result;
  result.exit_code = tools::run_cli(static_cast<int>(args.size()), argv.data());
  result.out = ::testing::internal::GetCapturedStdout();
  result.err = ::testing::internal::GetCapturedStderr();
  // Every run sets up its own console destination.
  log::reset_sinks();
  return result;
}

}  // namespace qiro::testing
