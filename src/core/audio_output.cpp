/*
 * Turns the audio_status bits of an output buffer into words for logging, joined by commas in the
 * table's fixed alphabetical order.
 */
#include "core/audio_output.h"

#include <array>
#include <utility>

namespace qiro {

std::string audio_status_text(unsigned flags) {
  static constexpr std::array<std::pair<unsigned, const char*>, 5> kNames{{
      {audio_status::kInputOverflow, "input overflow"},
      {audio_status::kInputUnderflow, "input underflow"},
      {audio_status::kOutputOverflow, "output overflow"},
      {audio_status::kOutputUnderflow, "output underflow"},
      {audio_status::kPrimingOutput, "priming output"},
  }};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    // The comma goes only between names: flags 0x2 | 0x4 give "input overflow, output underflow",
    // and flags 0 give "".
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace qiro
