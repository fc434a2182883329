/*
 * Implements the strict check and the lenient decoder on one shared reading of a sequence: the
 * lead byte gives the length and its payload bits, then each continuation byte shifts in six more
 * bits. Only is_valid_utf8 goes on to refuse overlong forms, surrogates and values above U+10FFFF,
 * while append_utf8 runs the same layout the other way.
 */
#include "core/base/utf8.h"

#include <fmt/format.h>

namespace qiro {

namespace {

// Bytes of the sequence a lead byte starts (1 to 4), or 0 for a byte that
// starts none (a continuation byte or 0xF8 and above).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The payload bits of a lead byte of a sequence of `length` bytes.
std::uint32_t lead_bits(unsigned char lead, std::size_t length) {
  static constexpr unsigned char kMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  return lead & kMask[length];
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  static constexpr std::uint32_t kSmallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = sequence_length(lead);
    // A lead byte that starts nothing, or a sequence that runs past the end, refuses the whole
    // text; checking the end first keeps the continuation loop inside `text`.
    if (length == 0 || pos + length > text.size()) return false;
    std::uint32_t code = lead_bits(lead, length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[pos + k]);
      if (!is_utf8_continuation_byte(byte)) return false;
      // Each continuation byte adds its low six bits: for E2 82 AC the lead gives 2, then (2 << 6)
      // | 2 = 130, then (130 << 6) | 44 = 0x20AC.
      code = (code << 6) | (byte & 0x3Fu);
    }
    // C0 80 decodes to 0, below the smallest two-byte value, so it is refused as overlong.
    if (length > 1 && code < kSmallestOfLength[length]) return false;  // overlong
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    pos += length;
  }
  return true;
}

// The branch is chosen by the value alone, so a surrogate such as U+D800 gets three bytes, the
// same form decode_utf8_lenient gives back for it.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// No range checks follow the decode, so overlong forms and surrogates come back as written; on any
// failure `pos` moves one byte, so the caller can escape that byte and go on from the next.
std::optional<std::uint32_t> decode_utf8_lenient(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = sequence_length(lead);
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  std::uint32_t code = lead_bits(lead, length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[pos + k]);
    if (!is_utf8_continuation_byte(byte)) {
      // Only the lead byte is consumed even though later bytes were read, so the byte that broke
      // the sequence is read again as a lead on the next call.
      ++pos;
      return std::nullopt;
    }
    code = (code << 6) | (byte & 0x3Fu);
  }
  pos += length;
  return code;
}

// `{:02x}` always gives two digits for a byte, so every escape is six characters long.
void append_undecodable_byte_escape(std::string& out, unsigned char byte) { out += fmt::format("\\udc{:02x}", byte); }

}  // namespace qiro
