#pragma once
// UTF-8 in the two strengths the program needs.
//
// Strict (is_valid_utf8): what a .qiro file must hold in its layer
// identifiers and metadata. No overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF, no cut-off sequences.
//
// Lenient (decode_utf8_lenient, append_utf8): what the JSON reader and
// writer and the Python-style text forms accept. A sequence is decoded from
// its lead byte and continuation bytes alone, so overlong forms, surrogates
// and values above U+10FFFF come back as they are written; a byte that
// starts no complete sequence is undecodable and is shown as the escape
// "\udcXX" (XX its value in lower-case hex), the way Python's
// "surrogateescape" error handler shows it. The JSON reader takes the bytes
// of a text as they stand and decodes none of them.
//
// The functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiro {

// Whether `text` is strict UTF-8 (see above). The empty text is.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 bytes of `code_point`: one byte below U+0080, two below
// U+0800, three below U+10000 (lone surrogates included), four otherwise.
// Callers pass at most U+10FFFF.
void append_utf8(std::string& out, std::uint32_t code_point);

// Decodes the sequence at `pos` leniently (see above) and moves `pos` past
// it. An undecodable byte gives none and moves `pos` by that one byte.
// `pos` must be inside `text`.
std::optional<std::uint32_t> decode_utf8_lenient(std::string_view text, std::size_t& pos);

// Appends the escape of an undecodable byte: "\udc80" for 0x80.
void append_undecodable_byte_escape(std::string& out, unsigned char byte);

// Whether `byte` continues a multi-byte sequence (10xxxxxx).
inline bool is_utf8_continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace qiro
