// The strict OSC message decoder: what it reads, and every kind of bad
// datagram it refuses.
#include "core/osc_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qiro::osc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes of s as they are, embedded NULs included; callers build s with
// std::string(pointer, length) so that the zero padding OSC needs is not cut off at the first NUL.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes w as four bytes, most significant first, the way OSC stores integers and floats; 7
// becomes 00 00 00 07.
Bytes word(std::uint32_t w) {
  return {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w)};
}

// Takes a by value and appends b, so chained + calls lay a datagram out left to right.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Encodes into a 1024-byte buffer and shrinks it to the length encode_message returns, so a
// refused message comes back as an empty vector.
Bytes message(const std::string& address, const std::vector<float>& values) {
  Bytes out(1024);
  out.resize(encode_message(address, values, out));
  return out;
}

Decoded decode(const Bytes& bytes) { return decode_message(bytes); }

TEST(OscDecoder, ReadsAddressTypeTagsAndBigEndianFloats) {
  // "/ypr" 90.0 -12.5 0.25, written out byte by byte.
  const Bytes bytes =
      text(std::string("/ypr\0\0\0\0,fff\0\0\0\0", 16)) + word(0x42b40000) + word(0xc1480000) + word(0x3e800000);
  const Decoded decoded = decode(bytes);
  ASSERT_TRUE(decoded.ok()) << fault_text(decoded.fault);
  EXPECT_EQ(decoded.message.address, "/ypr");
  EXPECT_EQ(decoded.message.type_tags, "fff");
  ASSERT_EQ(decoded.message.count, 3u);
  EXPECT_EQ(decoded.message.arguments[0].real, 90.0f);
  EXPECT_EQ(decoded.message.arguments[1].real, -12.5f);
  EXPECT_EQ(decoded.message.arguments[2].real, 0.25f);
}

TEST(OscDecoder, ReadsSignedIntegersAndMessagesWithoutArguments) {
  // 0xffffff85 must come back as -123, which shows the decoder reads 'i' arguments as signed
  // 32-bit values.
  const Bytes ints = text(std::string("/n\0\0,ii\0", 8)) + word(0xffffff85) + word(7);
  const Decoded decoded = decode(ints);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.message.arguments[0].tag, 'i');
  EXPECT_EQ(decoded.message.arguments[0].integer, -123);
  EXPECT_EQ(decoded.message.arguments[1].integer, 7);

  // "/recentre" is 9 characters plus a NUL, padded to 12 bytes, followed by "," padded to 4: a
  // type-tag string with no tags, which decodes with count 0.
  const Bytes recentre = text(std::string("/recentre\0\0\0,\0\0\0", 16));
  const Decoded bare = decode(recentre);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.message.address, "/recentre");
  EXPECT_EQ(bare.message.count, 0u);
}

TEST(OscDecoder, EncodedMessagesDecodeToTheSameValues) {
  // With its NUL, each address pads to the next multiple of four: 2+1 gives 4, 4+1 gives 8, 5+1
  // gives 8, 25+1 gives 28. Every padding case is covered that way.
  for (const std::string address : {"/a", "/abc", "/abcd", "/SceneRotator/quaternions"}) {
    // 3e38 lies near the largest float, and -1e-38 is below the smallest normal float, so the
    // round trip has to carry the bits exactly.
    const std::vector<float> values{1.5f, -0.0f, 3e38f, -1e-38f};
    const Bytes bytes = message(address, values);
    ASSERT_EQ(bytes.size() % 4, 0u);
    const Decoded decoded = decode(bytes);
    ASSERT_TRUE(decoded.ok()) << address;
    EXPECT_EQ(decoded.message.address, address);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(decoded.message.arguments[i].real, values[i]);
  }
}

struct GarbageCase {
  const char* name;
  Bytes bytes;
  Fault fault;
};

class OscGarbage : public ::testing::TestWithParam<GarbageCase> {};

// The failure message decodes the bytes again so that fault_text names the fault that was actually
// returned.
TEST_P(OscGarbage, IsRefusedWithItsReason) {
  EXPECT_EQ(decode(GetParam().bytes).fault, GetParam().fault) << fault_text(decode(GetParam().bytes).fault);
}

// 28 bytes: an 8-byte address, the 8-byte ",fff" tag string, then floats at offsets 16, 20 and 24.
// Most garbage cases cut or patch this datagram.
const Bytes kYpr = message("/ypr", {90.0f, 0.0f, 0.0f});

// Overwrites the four bytes starting at `at` with w, big-endian; at+4 must not pass the end of
// bytes.
Bytes with_word(Bytes bytes, std::size_t at, std::uint32_t w) {
  const Bytes replacement = word(w);
  std::copy(replacement.begin(), replacement.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

// A buffer of size copies of fill with its first byte swapped for first, used to give the 64 KiB
// cases a leading '/' or a leading zero.
Bytes big(std::size_t size, std::uint8_t fill, std::uint8_t first) {
  Bytes bytes(size, fill);
  bytes[0] = first;
  return bytes;
}

// Cutting kYpr to 27 bytes must give Misaligned, to 24 (third float gone) or 16 (no floats)
// Truncated, and to 8 (address only) NoTypeTags. The bundle's size word 28 matches kYpr's length.
// The 64 KiB cases cover an address that is never terminated, a first byte that fails the address
// check, and 65520 zero bytes left over after three zero floats.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, OscGarbage,
    ::testing::Values(
        GarbageCase{"Empty", {}, Fault::Empty},
        GarbageCase{"SizeNotAMultipleOfFour", Bytes(kYpr.begin(), kYpr.end() - 1), Fault::Misaligned},
        GarbageCase{"LastArgumentCutOff", Bytes(kYpr.begin(), kYpr.end() - 4), Fault::Truncated},
        GarbageCase{"AllArgumentsCutOff", Bytes(kYpr.begin(), kYpr.begin() + 16), Fault::Truncated},
        GarbageCase{"TypeTagsCutOff", Bytes(kYpr.begin(), kYpr.begin() + 8), Fault::NoTypeTags},
        GarbageCase{"AddressPaddingCutOff", text(std::string("/abc", 4)), Fault::Unterminated},
        GarbageCase{"TypeTagsWithoutComma", text(std::string("/ypr\0\0\0\0fff\0", 12)) + word(0) + word(0) + word(0),
                    Fault::NoTypeTags},
        GarbageCase{"StringArgument", text(std::string("/ypr\0\0\0\0,s\0\0left\0\0\0\0", 20)), Fault::UnsupportedType},
        GarbageCase{"DoubleArgument", text(std::string("/ypr\0\0\0\0,d\0\0", 12)) + word(0) + word(0),
                    Fault::UnsupportedType},
        GarbageCase{"NineArguments", text(std::string("/x\0\0,fffffffff\0\0", 16)) + Bytes(36, 0),
                    Fault::UnsupportedType},
        GarbageCase{"ExtraArgumentBytes", kYpr + word(0), Fault::TrailingBytes},
        GarbageCase{"NaN", with_word(kYpr, 16, 0x7fc00000), Fault::NonFinite},
        GarbageCase{"NegativeInfinity", with_word(kYpr, 24, 0xff800000), Fault::NonFinite},
        GarbageCase{"Bundle", text(std::string("#bundle\0", 8)) + word(0) + word(1) + word(28) + kYpr, Fault::Bundle},
        GarbageCase{"AddressWithoutSlash", text(std::string("ypr\0,fff\0\0\0\0", 12)) + Bytes(12, 0),
                    Fault::BadAddress},
        GarbageCase{"AddressWithControlByte", text(std::string("/y\npr\0\0\0,\0\0\0", 12)), Fault::BadAddress},
        GarbageCase{"AddressWithSpace", text(std::string("/y r\0\0\0\0,\0\0\0", 12)), Fault::BadAddress},
        GarbageCase{"PaddingNotZero", text(std::string("/ab\0,\0\0x", 8)), Fault::BadPadding},
        GarbageCase{"SixtyFourKilobytesWithoutEnd", big(65536, 'a', '/'), Fault::Unterminated},
        GarbageCase{"SixtyFourKilobytesOfZeros", big(65536, 0, 0), Fault::BadAddress},
        GarbageCase{"SixtyFourKilobytesOfArguments",
                    text(std::string("/ypr\0\0\0\0,fff\0\0\0\0", 16)) + Bytes(65536 - 16, 0), Fault::TrailingBytes}),
    [](const auto& info) { return std::string(info.param.name); });

// Missing slash and space are refused as the decoder refuses them, the 40-character address
// returns 0 with this 32-byte buffer, and "/ypr" with no arguments takes 8 bytes of address plus 4
// for "," and its padding.
TEST(OscEncoder, RefusesWhatTheDecoderWouldRefuse) {
  std::vector<std::uint8_t> out(32);
  const std::vector<float> none;
  EXPECT_EQ(encode_message("ypr", none, out), 0u);
  EXPECT_EQ(encode_message("/y r", none, out), 0u);
  EXPECT_EQ(encode_message("/an-address-longer-than-thirty-two-bytes", none, out), 0u);
  EXPECT_EQ(encode_message("/ypr", none, out), 12u);
}

}  // namespace
}  // namespace qiro::osc
