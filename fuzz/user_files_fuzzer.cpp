// The per-user files read at every start, the recent list and the panel
// layout, on any text. What a reader accepts is written and read back
// unchanged.

#include "core/documents/panel_layout.h"
#include "core/documents/recent_list.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qiro;
  const std::string_view text = qiro::fuzz::as_text(data, size);
  qiro::fuzz::run_refusals_allowed([&] {
    const auto paths = read_recent_list(text);
    qiro::fuzz::check(read_recent_list(write_recent_list(paths)) == paths, "the recent list changes when saved");
  });
  qiro::fuzz::run_refusals_allowed([&] {
    const ValueMap states = read_panel_layout(text);
    const std::string written = write_panel_layout(states);
    qiro::fuzz::check(write_panel_layout(read_panel_layout(written)) == written, "the layout changes when saved");
  });
  return 0;
}
