/*
 * Writes command progress either as one bar redrawn in place or as one line per update. Only the
 * bar leaves its line open, and finish, which the destructor also calls, closes it.
 */
#include "tools/progress_reporter.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace qiro::tools {

ProgressReporter::Style ProgressReporter::style_for_stderr() {
  return ::isatty(STDERR_FILENO) ? Style::Bar : Style::Lines;
}

ProgressReporter::ProgressReporter(std::ostream& out, Style style) : out_(out), style_(style) {}

ProgressReporter::~ProgressReporter() { finish(); }

void ProgressReporter::update(int percent, std::string_view text) {
  percent = std::clamp(percent, 0, 100);
  if (style_ == Style::Lines) {
    out_ << fmt::format("[{:3d}%] {}\n", percent, text) << std::flush;
    return;
  }
  // For example, 46% gives 46 * 30 / 100 = 13 '#' and 17 '-'.
  const int filled = percent * kBarWidth / 100;
  // Carriage return and erase-to-end-of-line redraw the bar in place.
  out_ << fmt::format("\r[{}{}] {:3d}% {}\x1b[K", std::string(static_cast<std::size_t>(filled), '#'),
                      std::string(static_cast<std::size_t>(kBarWidth - filled), '-'), percent, text)
       << std::flush;
  // Only the bar leaves the cursor mid-line, so only this style needs finish to end it.
  bar_open_ = true;
}

void ProgressReporter::finish() {
  if (bar_open_) {
    out_ << '\n' << std::flush;
    bar_open_ = false;
  }
}

}  // namespace qiro::tools
