// The OSC message decoder and the head tracker on any datagram. A message it
// accepts is well formed: an address from '/', one argument per type tag,
// every float finite; one of floats only encodes back to the same bytes.
// Whatever the datagram, the tracker's orientation stays a finite unit
// quaternion.

#include <array>
#include <cmath>
#include <cstring>

#include "core/head_tracking.h"
#include "core/osc_message.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qiro;
  const std::span<const std::uint8_t> bytes(data, size);
  const osc::Decoded decoded = osc::decode_message(bytes);
  if (decoded.ok()) {
    const osc::Message& message = decoded.message;
    fuzz::check(!message.address.empty() && message.address[0] == '/', "an address not from '/'");
    fuzz::check(message.count == message.type_tags.size(), "arguments and type tags differ in number");
    bool floats_only = true;
    std::array<float, osc::kMaxArguments> reals{};
    for (std::size_t i = 0; i < message.count; ++i) {
      const osc::Argument& argument = message.arguments[i];
      fuzz::check(argument.tag == message.type_tags[i], "an argument of another type than its tag");
      if (argument.tag == 'f') fuzz::check(std::isfinite(argument.real), "a non-finite float accepted");
      floats_only = floats_only && argument.tag == 'f';
      reals[i] = argument.real;
    }
    if (floats_only) {
      std::array<std::uint8_t, 2048> again{};
      const std::size_t written =
          osc::encode_message(message.address, std::span<const float>(reals.data(), message.count), again);
      if (size <= again.size())
        fuzz::check(written == size && std::memcmp(again.data(), data, size) == 0, "no round trip");
    }
  }

  static HeadTracker tracker;
  tracker.receive(bytes);
  const Quaternion q = tracker.orientation();
  const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  fuzz::check(std::isfinite(norm) && std::abs(norm - 1.0) < 1e-6, "the orientation is not a unit quaternion");
  const HeadAngles angles = tracker.angles();
  fuzz::check(std::isfinite(angles.yaw) && std::isfinite(angles.pitch) && std::isfinite(angles.roll),
              "non-finite head angles");
  return 0;
}
