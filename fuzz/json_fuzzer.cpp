// The JSON reader on any text. A document it reads is written and read
// again: both layouts must then be stable (what is saved reloads as saved).

#include <string>

#include "core/base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qiro;
  qiro::fuzz::run_refusals_allowed([&] {
    const Value value = json_loads(qiro::fuzz::as_text(data, size));
    for (const JsonLayout layout : {JsonLayout::OneLine, JsonLayout::Indented}) {
      const std::string written = json_dumps(value, layout);
      Value reread;
      try {
        reread = json_loads(written);
      } catch (const JsonParseError&) {
        qiro::fuzz::finding("the reader refuses what the writer wrote");
      }
      qiro::fuzz::check(json_dumps(reread, layout) == written, "writing what was read back changes the text");
    }
  });
  return 0;
}
