#pragma once
// A strict decoder of one OSC 1.0 message (the packet of a UDP datagram), for
// the few small messages head trackers send. It reads in place and never
// allocates: the address and the type tags are views into the caller's bytes,
// the arguments are copied into a fixed array.
//
// What it accepts, and nothing else:
//  - an address: an OSC-string (printable ASCII from '/', NUL-terminated,
//    NUL-padded to a multiple of 4 bytes);
//  - a type tag string: ',' then one tag per argument, padded the same way;
//  - at most kMaxArguments arguments, each a big-endian float32 ('f') or
//    int32 ('i'), 4 bytes each;
//  - no byte after the last argument.
// A bundle ("#bundle"), other argument types, non-zero padding, a float that
// is NaN or infinite, and anything cut short are refused with a reason kind.
//
// Thread-safe (no state); real-time safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qiro::osc {

inline constexpr std::size_t kMaxArguments = 8;

// Why a datagram was refused. Ok: it was not.
enum class Fault {
  Ok,
  Empty,            // no bytes at all
  Misaligned,       // the size is not a multiple of 4
  Bundle,           // "#bundle": bundles are not read
  BadAddress,       // does not start with '/', or holds a byte that is not printable ASCII
  Unterminated,     // a string runs to the end without its NUL
  BadPadding,       // a padding byte is not NUL
  NoTypeTags,       // the type tag string is missing or does not start with ','
  UnsupportedType,  // an argument type other than 'f' or 'i', or more than kMaxArguments
  Truncated,        // fewer argument bytes than the type tags announce
  TrailingBytes,    // bytes after the last argument
  NonFinite,        // a float argument is NaN or infinite
};

// A short text for a fault, in the user's words ("cut short", ...).
std::string_view fault_text(Fault fault) noexcept;

struct Argument {
  char tag = 0;  // 'f' or 'i'
  float real = 0.0f;
  std::int32_t integer = 0;
};

struct Message {
  std::string_view address;    // "/ypr"
  std::string_view type_tags;  // without the leading ',': "fff"
  std::array<Argument, kMaxArguments> arguments{};
  std::size_t count = 0;
};

struct Decoded {
  Fault fault = Fault::Ok;
  Message message;  // meaningful only when fault is Ok
  bool ok() const noexcept { return fault == Fault::Ok; }
};

// Decodes `bytes` as one message. The views in the result point into
// `bytes`, which must outlive them.
Decoded decode_message(std::span<const std::uint8_t> bytes) noexcept;

// Encodes a message of float arguments into `out` (for tests, benchmarks and
// the fuzzer's round trip); returns the size, or 0 when `out` is too small or
// the address is not one decode_message accepts.
std::size_t encode_message(std::string_view address, std::span<const float> arguments,
                           std::span<std::uint8_t> out) noexcept;

}  // namespace qiro::osc
