// `qiro info` on any bytes: the readable report and the --json document of
// whatever the reader accepts.

#include <span>

#include "core/base/json.h"
#include "fuzz_support.h"
#include "tools/info_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qiro::fuzz::run_refusals_allowed([&] {
    const qiro::codec::QIROFileReader reader(std::span<const unsigned char>(data, size), "fuzz.qiro");
    const std::string report = qiro::tools::format_qiro_info(reader);
    const std::string document = qiro::json_dumps(qiro::tools::qiro_file_summary(reader), qiro::JsonLayout::Indented);
    qiro::fuzz::check(!report.empty(), "an empty report");
    qiro::fuzz::check(qiro::json_loads(document).is_map(), "the --json document does not read back");
  });
  return 0;
}
