// The metadata literal parser, and the layer-metadata reading that tries
// JSON first and falls back to it. A value read either way is plain data:
// JSON writes it, and reading that back gives the same text again.

#include <string>

#include "core/base/json.h"
#include "core/qiro/codec/io.h"
#include "core/qiro/codec/metadata_literal.h"
#include "fuzz_support.h"

namespace {

void expect_json_round_trip(const qiro::Value& value) {
  const std::string written = qiro::json_dumps(value);
  try {
    qiro::fuzz::check(qiro::json_dumps(qiro::json_loads(written)) == written, "a read value does not survive JSON");
  } catch (const qiro::JsonParseError&) {
    qiro::fuzz::finding("JSON refuses a value the literal parser read");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qiro::fuzz::as_text(data, size);
  qiro::fuzz::run_refusals_allowed([&] { expect_json_round_trip(qiro::codec::parse_plain_literal(text)); });
  qiro::fuzz::run_refusals_allowed([&] { expect_json_round_trip(qiro::codec::parse_layer_metadata(text)); });
  return 0;
}
