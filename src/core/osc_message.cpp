/*
 * Decodes one OSC message from a datagram's bytes, and encodes messages of float arguments in the
 * same layout. decode_message checks the size, the first byte, the address string, the type tag
 * string and the exact number of argument bytes, in that order, before it reads any argument, and
 * it stops at the first fault. read_string and padded share one rule: a string plus its NUL is
 * rounded up to 4 bytes. No state is kept between calls.
 */
#include "core/osc_message.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace qiro::osc {
namespace {

// Size of an OSC-string with `length` characters. The NUL always counts, then the total is rounded
// up to 4, so length 3 gives 4 and length 4 gives 8.
constexpr std::size_t padded(std::size_t length) { return (length + 4) & ~std::size_t{3}; }

// The caller must make sure four bytes are readable at p. decode_message checks the remaining size
// before it calls this.
std::uint32_t big_endian_word(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Reads the OSC-string at `at`: its text (without NUL) and the offset past
// its padding, or a fault.
Fault read_string(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view& text,
                  std::size_t& next) noexcept {
  // When `at` equals the size, the search length is 0 and memchr finds nothing, so a string that
  // is absent reads as Unterminated.
  const void* nul = std::memchr(bytes.data() + at, 0, bytes.size() - at);
  if (nul == nullptr) return Fault::Unterminated;
  const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (bytes.data() + at));
  const std::size_t end = at + padded(length);
  if (end > bytes.size()) return Fault::Truncated;
  // Starts at the NUL itself, so every byte from the end of the text up to `end` must be zero.
  for (std::size_t i = at + length; i < end; ++i)
    if (bytes[i] != 0) return Fault::BadPadding;
  text = {reinterpret_cast<const char*>(bytes.data() + at), length};
  next = end;
  return Fault::Ok;
}

// Passes only 0x21 to 0x7e, so space, control bytes and bytes at or above 0x80 fail whether char
// is signed or not.
bool printable(char c) { return c > ' ' && c < 0x7f; }

}  // namespace

std::string_view fault_text(Fault fault) noexcept {
  switch (fault) {
    case Fault::Ok:
      return "no fault";
    case Fault::Empty:
      return "an empty datagram";
    case Fault::Misaligned:
      return "its size is not a multiple of 4 bytes";
    case Fault::Bundle:
      return "an OSC bundle (only plain messages are read)";
    case Fault::BadAddress:
      return "not an OSC address";
    case Fault::Unterminated:
      return "a string without its terminating NUL";
    case Fault::BadPadding:
      return "padding that is not NUL";
    case Fault::NoTypeTags:
      return "no type tags";
    case Fault::UnsupportedType:
      return "argument types other than float32 and int32, or too many arguments";
    case Fault::Truncated:
      return "cut short";
    case Fault::TrailingBytes:
      return "bytes after the last argument";
    case Fault::NonFinite:
      return "a NaN or infinite number";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "unknown fault";
}

Decoded decode_message(std::span<const std::uint8_t> bytes) noexcept {
  Decoded result;
  if (bytes.empty()) return {Fault::Empty, {}};
  if (bytes.size() % 4 != 0) return {Fault::Misaligned, {}};
  if (bytes[0] == '#') return {Fault::Bundle, {}};
  if (bytes[0] != '/') return {Fault::BadAddress, {}};

  Message& message = result.message;
  std::size_t at = 0;
  // After the address is read, `at` points past its padding, where the type tag string must begin.
  if (const Fault f = read_string(bytes, 0, message.address, at); f != Fault::Ok) return {f, {}};
  for (char c : message.address)
    if (!printable(c)) return {Fault::BadAddress, {}};

  if (at >= bytes.size() || bytes[at] != ',') return {Fault::NoTypeTags, {}};
  std::string_view tags;
  if (const Fault f = read_string(bytes, at, tags, at); f != Fault::Ok) return {f, {}};
  // Drops the ',' so that tags holds one letter per argument. It is still a view into bytes.
  tags.remove_prefix(1);
  if (tags.size() > kMaxArguments) return {Fault::UnsupportedType, {}};
  for (char tag : tags)
    if (tag != 'f' && tag != 'i') return {Fault::UnsupportedType, {}};
  message.type_tags = tags;

  // Both size checks run before any argument is read, so the loop never reads past the end. With
  // tags "fff", 12 bytes left pass, 8 are Truncated and 16 are TrailingBytes.
  if (bytes.size() - at < 4 * tags.size()) return {Fault::Truncated, {}};
  if (bytes.size() - at > 4 * tags.size()) return {Fault::TrailingBytes, {}};
  for (char tag : tags) {
    // count stays within the array, because the number of tags was capped at kMaxArguments above.
    Argument& argument = message.arguments[message.count++];
    const std::uint32_t word = big_endian_word(bytes.data() + at);
    at += 4;
    argument.tag = tag;
    if (tag == 'f') {
      argument.real = std::bit_cast<float>(word);
      if (!std::isfinite(argument.real)) return {Fault::NonFinite, {}};
    } else {
      argument.integer = std::bit_cast<std::int32_t>(word);
    }
  }
  return result;
}

std::size_t encode_message(std::string_view address, std::span<const float> arguments,
                           std::span<std::uint8_t> out) noexcept {
  if (address.empty() || address[0] != '/' || arguments.size() > kMaxArguments) return 0;
  for (char c : address)
    if (!printable(c)) return 0;
  // For "/ypr" with three floats: padded(4) = 8, padded(1 + 3) = 8, and 12 argument bytes, giving
  // 28 in all.
  const std::size_t size = padded(address.size()) + padded(1 + arguments.size()) + 4 * arguments.size();
  if (size > out.size()) return 0;
  // Zeroing the whole message first supplies every NUL terminator and padding byte, so only the
  // text and the words are copied in.
  std::memset(out.data(), 0, size);
  std::memcpy(out.data(), address.data(), address.size());
  std::size_t at = padded(address.size());
  out[at] = ',';
  for (std::size_t i = 0; i < arguments.size(); ++i) out[at + 1 + i] = 'f';
  at += padded(1 + arguments.size());
  for (float value : arguments) {
    const std::uint32_t word = std::bit_cast<std::uint32_t>(value);
    // Writes the most significant byte first, the reverse of big_endian_word.
    out[at] = static_cast<std::uint8_t>(word >> 24);
    out[at + 1] = static_cast<std::uint8_t>(word >> 16);
    out[at + 2] = static_cast<std::uint8_t>(word >> 8);
    out[at + 3] = static_cast<std::uint8_t>(word);
    at += 4;
  }
  return size;
}

}  // namespace qiro::osc
