#pragma once
// Progress of a long command on standard error: a bar redrawn in place when
// the stream is a terminal, plain lines ("[ 46%] Resampling: Birds (2/4)")
// otherwise, so logs of pipelines stay readable.

#include <ostream>
#include <string>
#include <string_view>

namespace qiro::tools {

class ProgressReporter {
 public:
  enum class Style { Bar, Lines };

  // Bar when standard error is a terminal, else Lines.
  static Style style_for_stderr();

  ProgressReporter(std::ostream& out, Style style);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  Style style() const { return style_; }
  // `percent` is clamped to 0..100.
  void update(int percent, std::string_view text);
  // Ends the bar's line (nothing to do for plain lines). Safe to repeat.
  void finish();

 private:
  static constexpr int kBarWidth = 30;

  std::ostream& out_;
  Style style_;
  bool bar_open_ = false;
};

}  // namespace qiro::tools
