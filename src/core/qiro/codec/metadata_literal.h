#pragma once
// Layer metadata written as a plain literal in Python's notation, which a
// .qiro file may hold instead of JSON. The reader of .qiro files tries JSON
// first and falls back to this parser (parse_layer_metadata in io.h).

#include <string_view>

#include "core/base/value.h"

namespace qiro::codec {

// A literal of plain values only, in Python's notation: single-, double- or
// triple-quoted text (with escapes; adjacent texts concatenate), integers
// (decimal, 0x, 0o, 0b, underscores), reals, True, False, None, lists,
// tuples and dicts of these; a dict key that is a number, truth value or
// None becomes its JSON text. Anything else (a name, a call, an operator, a
// set, bytes, complex numbers) throws std::invalid_argument. Nothing is
// evaluated.
Value parse_plain_literal(std::string_view text);

}  // namespace qiro::codec
