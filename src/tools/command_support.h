#pragma once
// What every `qiro` subcommand shares: how it is registered with the parser,
// its exit codes and the one-line failure report on standard error.

#include <functional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace qiro::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A registered subcommand and what runs when it was chosen on the command line.
struct Subcommand {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// `text` with every line break (and run of them) replaced by a single blank.
std::string single_line(std::string_view text);

// Writes "qiro {command}: {message}" as one line to standard error and
// returns kExitFailure.
int report_failure(std::string_view command, std::string_view message);

// Runs `body`; an exception escaping it becomes a failure report with the
// exception's reason in the user's words (reason::of_exception: "not enough
// memory" rather than "std::bad_alloc"). Returns the exit code.
int run_reporting_failures(std::string_view command, const std::function<void()>& body);
// The same, with `context` ("Cannot render in.qiro") put before a reason
// that carries none of its own (running out of memory).
int run_reporting_failures(std::string_view command, const std::function<void()>& body, std::string_view context);

}  // namespace qiro::tools
