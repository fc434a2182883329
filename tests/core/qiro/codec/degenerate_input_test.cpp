// Degenerate input to the codec's whole-signal and room functions is refused
// with an invalid-argument error that says what is wrong, never a crash, an
// exhausted memory or a silently wrong result.

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/qiro/codec/core.h"
#include "core/qiro/codec/processors.h"
#include "core/qiro/codec/room_acoustics.h"

namespace qiro::codec {
namespace {

// Non-finite inputs reused as directions, room sizes and reverberation times. The NaN room case
// expects the value to print as "nan" inside the message.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of the parameterised table. `name` becomes the gtest test name, so it must be a unique
// identifier. `call` makes the single degenerate call. `message` is the exact what() text
// expected, compared in full.
struct DegenerateCase {
  const char* name;
  std::function<void()> call;
  const char* message;
};

// The message of the std::invalid_argument that `call` throws.
std::string invalid_argument_message(const std::function<void()>& call) {
  // Every outcome is mapped to one string, so a single EXPECT_EQ shows the mismatch. The outcomes
  // are the invalid_argument text, any other std::exception wrapped as "<other error: ...>", or
  // "<no error>" when the call returns normally.
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error: ") + e.what() + ">";
  }
  return "<no error>";
}

// Rows are loudspeakers, filled row by row by the comma initializer. Loudspeaker 0 sits at (0, 0)
// and loudspeaker 1 at the given pair, which is why the non-finite cases expect "Loudspeaker 1".
SpeakerDirections two_speakers(double azimuth, double elevation) {
  SpeakerDirections speakers(2, 2);
  speakers << 0.0, 0.0, azimuth, elevation;
  return speakers;
}

// Valid first-order inputs (4 channels by 64 samples, constant 0.1) in double and float. Because
// they are valid, each case fails only on its one degenerate argument.
const AmbisonicSignal kSignal = AmbisonicSignal::Constant(4, 64, 0.1);
const AmbisonicSignalF kSignalF = AmbisonicSignalF::Constant(4, 64, 0.1f);
const CartesianCoord kSource{1.0, 1.0, 1.0};
const Vector3 kRoom{10.0, 5.0, 10.0};

// Lets a table row reach add_early_reflections, which writes into a caller-owned float target, by
// giving only a rate and a room.
void add_reflections(int sample_rate, const Vector3& room) {
  AmbisonicSignalF target = AmbisonicSignalF::Zero(4, 64);
  add_early_reflections(kSignal, kSource, room, {}, sample_rate, 1.0, target);
}

// A fresh codec for each call, so a throwing set_room_model carries no state from one case to the
// next.
void set_room(const Vector3& room, double rt60) {
  QIROCodec codec(1);
  codec.set_room_model(room, {}, rt60);
}

const DegenerateCase kCases[] = {
    {"DecodeToNoLoudspeakers", [] { decode_to_speakers(kSignal, SpeakerDirections(0, 2)); },
     "At least one loudspeaker is required"},
    {"DecodeNoChannels", [] { decode_to_speakers(AmbisonicSignal(0, 16), two_speakers(1.0, 0.0)); },
     "Ambisonic signal has no channels"},
    {"DecodeNaNAzimuth", [] { decode_to_speakers(kSignal, two_speakers(kNaN, 0.0)); },
     "Loudspeaker 1 has a non-finite direction"},
    {"DecodeInfiniteElevation", [] { decode_to_speakers(kSignal, two_speakers(0.5, kInf), "max_re"); },
     "Loudspeaker 1 has a non-finite direction"},
    {"DecodingMatrixToNoLoudspeakers", [] { speaker_decoding_matrix(1, SpeakerDirections(0, 2)); },
     "At least one loudspeaker is required"},
    {"ImagesAtZeroRate", [] { first_order_images(kSource, kRoom, 0); }, "Sample rate must be positive, got 0"},
    {"ReflectionsAtZeroRate", [] { apply_early_reflections(kSignal, kSource, kRoom, {}, 0); },
     "Sample rate must be positive, got 0"},
    {"AddedReflectionsAtNegativeRate", [] { add_reflections(-48000, kRoom); },
     "Sample rate must be positive, got -48000"},
    {"ReverberationAtZeroRate", [] { apply_diffuse_reverberation(kSignalF, 0.5, 0, 100.0); },
     "Sample rate must be positive, got 0"},
    {"ReflectionsInFlatRoom",
     [] {
       // A single zero dimension is enough to refuse the room, and the message echoes all three
       // values.
       apply_early_reflections(kSignal, kSource, {10.0, 0.0, 5.0}, {}, 48000);
     },
     "Room dimensions must be positive, got (10.0, 0.0, 5.0)"},
    {"AddedReflectionsInNegativeRoom",
     [] {
       add_reflections(48000, {-3.0, 4.0, 5.0});
     },
     "Room dimensions must be positive, got (-3.0, 4.0, 5.0)"},
    {"RoomModelWithNegativeLength",
     [] {
       set_room({3.0, 4.0, -5.0}, 0.5);
     },
     "Room dimensions must be positive, got (3.0, 4.0, -5.0)"},
    {"RoomModelWithNaNWidth",
     [] {
       // NaN is refused under the same positivity message rather than passing through.
       set_room({kNaN, 4.0, 5.0}, 0.5);
     },
     "Room dimensions must be positive, got (nan, 4.0, 5.0)"},
    {"ReverberationBeyondLimit", [] { apply_diffuse_reverberation(kSignalF, 1e5, 48000, 100.0); },
     "Reverberation time must be at most 60.0 s, got 100000.0"},
    {"RoomModelBeyondLimit", [] { set_room(kRoom, 60.5); }, "Reverberation time must be at most 60.0 s, got 60.5"},
    {"ReverberationNaN", [] { apply_diffuse_reverberation(kSignalF, kNaN, 48000, 100.0); },
     "Reverberation time must be finite"},
    {"RoomModelInfiniteRt60", [] { set_room(kRoom, kInf); }, "Reverberation time must be finite"},
};

class DegenerateInput : public testing::TestWithParam<DegenerateCase> {};

// Each table row runs as its own test, named by the lambda below, e.g.
// Codec/DegenerateInput.DecodeNaNAzimuth.
TEST_P(DegenerateInput, IsAnInvalidArgumentWithItsMessage) {
  EXPECT_EQ(invalid_argument_message(GetParam().call), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Codec, DegenerateInput, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DegenerateCase>& info) { return info.param.name; });

// Values exactly at the limits must pass: rt60 equal to kMaxReverberationSeconds (60.0 here), rt60
// of 0, and a single loudspeaker.
TEST(DegenerateInputLimits, BoundaryValuesAreAccepted) {
  QIROCodec codec(1);
  codec.set_room_model(kRoom, {}, kMaxReverberationSeconds);
  EXPECT_EQ(codec.room()->rt60, 60.0);
  codec.set_room_model(kRoom, {}, 0.0);  // no tail
  // A rejected model leaves the one before in place.
  EXPECT_THROW(codec.set_room_model({1.0, 1.0, 0.0}, {}, 0.5), std::invalid_argument);
  // The refused flat room did not replace the 10 x 5 x 10 room, whose volume is 500.
  EXPECT_EQ(codec.room()->volume, 500.0);
  // topRows(1) keeps only loudspeaker 0 at (0, 0). The decoded output has one row per loudspeaker.
  const SpeakerDirections one = two_speakers(0.0, 0.0).topRows(1);
  EXPECT_EQ(decode_to_speakers(kSignal, one).rows(), 1);
}

}  // namespace
}  // namespace qiro::codec
