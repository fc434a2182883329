#pragma once
// The program's JSON text, compatible with Python's json module:
//  - one-line form (.qiro metadata): ", " between items, ": " after keys;
//  - indented form (project, autosave, recent list, panel layout): two-blank
//    indent, one member or element per line, "," at line ends, empty
//    containers as [] and {}, no trailing newline;
//  - pure ASCII: non-ASCII as lower-case \u escapes (surrogate pairs above the
//    basic plane); reals in their shortest round-trip form with a decimal
//    point or exponent; NaN, Infinity and -Infinity as bare tokens.
// The reader accepts the same (including the NaN/Infinity tokens), keeps
// integers and reals apart and keeps member order. Numbers beyond a double
// read as Python reads them: an overflowing real or integer as +-Infinity, an
// underflowing real as a zero of its sign. "\udc80" to "\udcff" read as the
// single bytes 0x80 to 0xFF, the writer's escape of text that is not UTF-8,
// so any bytes survive writing and reading. Documents nest at most
// kJsonMaxNesting arrays and objects deep.

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/value.h"

namespace qiro {

enum class JsonLayout { OneLine, Indented };

// Throws std::invalid_argument for values JSON cannot hold (audio buffers).
std::string json_dumps(const Value& value, JsonLayout layout = JsonLayout::OneLine);

// JSON string literal of a text, with the quotes.
std::string json_quote(std::string_view text);

// Far above anything the program writes (a project nests four levels), far
// below what the reader's recursion could take.
inline constexpr int kJsonMaxNesting = 512;

class JsonParseError : public std::runtime_error {
 public:
  explicit JsonParseError(const std::string& message, std::size_t offset = 0)
      : std::runtime_error(message), offset_(offset) {}
  // The byte at which the text stopped making sense; the text's length when
  // it ended too early (a file cut short).
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// Parses a complete JSON document. Messages follow Python's json module,
// e.g. "Expecting value: line 1 column 1 (char 0)"; a document nested too
// deep fails with "Nesting deeper than 512 levels: ...".
Value json_loads(std::string_view text);

}  // namespace qiro
