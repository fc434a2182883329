// Head tracker messages turned into the head's orientation: each address's
// convention pinned by where the head looks and where its right ear points,
// the inverts, recentring, bad input and the saved settings.
#include "core/head_tracking.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace qiro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Vec = std::array<double, 3>;

// Encodes an OSC message into a 256-byte buffer, then shrinks the buffer to the length
// encode_message reports.
Bytes osc(const std::string& address, const std::vector<float>& values) {
  Bytes out(256);
  out.resize(osc::encode_message(address, values, out));
  return out;
}

// The head's forward and right-ear directions at rest; each orientation is checked by rotating
// these two vectors.
constexpr Vec kAhead{0, 0, 1};
constexpr Vec kRightEar{1, 0, 0};

void expect_near(const Vec& actual, const Vec& expected, const std::string& what) {
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5) << what << " component " << i;
}

// kHalf is both cos 45° and sin 45°, the components of a 90° turn as a quaternion; kC30 and kS30
// are cos and sin of 30°.
const double kHalf = std::sqrt(0.5);
const double kC30 = std::cos(M_PI / 6), kS30 = 0.5;

struct ConventionCase {
  const char* name;
  const char* address;
  std::vector<float> values;
  Vec gaze;       // where the head looks
  Vec right_ear;  // where its right ear points
};

class TrackerConvention : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(TrackerConvention, TurnsTheHeadAsTheTableSays) {
  const ConventionCase& c = GetParam();
  HeadTracker tracker;
  // Each case sends exactly one message, which must be accepted before the two vectors are
  // compared.
  ASSERT_EQ(tracker.receive(osc(c.address, c.values)), TrackerInputKind::Accepted);
  expect_near(rotate(tracker.orientation(), kAhead), c.gaze, "gaze");
  expect_near(rotate(tracker.orientation(), kRightEar), c.right_ear, "right ear");
}

// Yaw 90 on /ypr moves the gaze from +z to +x and the right ear to -z. A roll of 30 on /ypr lowers
// the right ear, while the same roll on /SceneRotator/ypr raises it. A quaternion whose length is
// not 1 turns the head as its normalized form does.
INSTANTIATE_TEST_SUITE_P(
    Addresses, TrackerConvention,
    ::testing::Values(
        ConventionCase{"YprYawRight", "/ypr", {90, 0, 0}, {1, 0, 0}, {0, 0, -1}},
        ConventionCase{"YprPitchUp", "/ypr", {0, 30, 0}, {0, kS30, kC30}, {1, 0, 0}},
        ConventionCase{"YprRollRightEarDown", "/ypr", {0, 0, 30}, {0, 0, 1}, {kC30, -kS30, 0}},
        ConventionCase{"YprYawThenPitch", "/ypr", {90, 30, 0}, {kC30, kS30, 0}, {0, 0, -1}},
        ConventionCase{
            "QuaternionFacingRight", "/quaternion", {float(kHalf), 0, float(kHalf), 0}, {1, 0, 0}, {0, 0, -1}},
        ConventionCase{"QuaternionFacingUp", "/quaternion", {float(kHalf), -float(kHalf), 0, 0}, {0, 1, 0}, {1, 0, 0}},
        ConventionCase{"QuaternionNotOfUnitLength", "/quaternion", {2, 0, 2, 0}, {1, 0, 0}, {0, 0, -1}},
        ConventionCase{"SceneRotatorYawTurnsTheHeadRight", "/SceneRotator/ypr", {90, 0, 0}, {1, 0, 0}, {0, 0, -1}},
        ConventionCase{"SceneRotatorPitchTurnsTheHeadUp", "/SceneRotator/ypr", {0, 30, 0}, {0, kS30, kC30}, {1, 0, 0}},
        ConventionCase{"SceneRotatorRollTiltsTheHeadLeft", "/SceneRotator/ypr", {0, 0, 30}, {0, 0, 1}, {kC30, kS30, 0}},
        ConventionCase{"SceneRotatorQuaternionYawLeftIsTheHeadRight",
                       "/SceneRotator/quaternions",
                       {float(kHalf), 0, 0, float(kHalf)},
                       {1, 0, 0},
                       {0, 0, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeadAngles, RoundTripThroughTheQuaternion) {
  // Yaw, pitch and roll must come back within 1e-9 over these ranges, with pitch kept off ±90.
  for (double yaw : {-170.0, -90.0, 0.0, 45.0, 179.0})
    for (double pitch : {-89.0, -30.0, 0.0, 60.0})
      for (double roll : {-120.0, 0.0, 15.0}) {
        const HeadAngles angles = head_angles_of(from_head_angles({yaw, pitch, roll}));
        EXPECT_NEAR(angles.yaw, yaw, 1e-9);
        EXPECT_NEAR(angles.pitch, pitch, 1e-9);
        EXPECT_NEAR(angles.roll, roll, 1e-9);
      }
  // At pitch 90 yaw and roll can no longer be told apart, so only the rotation they rebuild is
  // compared, through where the right ear points.
  const Quaternion up = from_head_angles({30.0, 90.0, 20.0});
  expect_near(rotate(from_head_angles(head_angles_of(up)), kRightEar), rotate(up, kRightEar), "straight up");
}

TEST(HeadAngles, MatrixAndQuaternionAgree) {
  const Quaternion q = from_head_angles({33.0, -21.0, 71.0});
  const Quaternion back = quaternion_of(rotation_matrix(q));
  // q and -q are the same rotation, so the rebuilt quaternion's sign is matched to q's before its
  // components are compared.
  const double sign = back.w * q.w < 0 ? -1.0 : 1.0;
  EXPECT_NEAR(sign * back.w, q.w, 1e-12);
  EXPECT_NEAR(sign * back.x, q.x, 1e-12);
  EXPECT_NEAR(sign * back.y, q.y, 1e-12);
  EXPECT_NEAR(sign * back.z, q.z, 1e-12);
}

TEST(HeadTracker, InvertsFlipEachAxisOfTheReceivedOrientation) {
  HeadTracker tracker;
  tracker.receive(osc("/ypr", {90, 20, 10}));
  // Inverts apply to the orientation already received, with no new message; each call replaces the
  // previous set, so yaw returns to 90.
  tracker.set_inverts({true, false, false});
  EXPECT_NEAR(tracker.angles().yaw, -90.0, 1e-4);
  EXPECT_NEAR(tracker.angles().pitch, 20.0, 1e-4);
  tracker.set_inverts({false, true, true});
  EXPECT_NEAR(tracker.angles().yaw, 90.0, 1e-4);
  EXPECT_NEAR(tracker.angles().pitch, -20.0, 1e-4);
  EXPECT_NEAR(tracker.angles().roll, -10.0, 1e-4);
}

TEST(HeadTracker, RecentreTakesTheCurrentOrientationAsAhead) {
  HeadTracker tracker;
  tracker.receive(osc("/ypr", {90, 0, 0}));
  // Recentring on a yaw of 90 makes that pose ahead, so a later message of 120 reads as 30.
  tracker.recentre();
  expect_near(rotate(tracker.orientation(), kAhead), kAhead, "right after recentring");
  tracker.receive(osc("/ypr", {120, 0, 0}));
  EXPECT_NEAR(tracker.angles().yaw, 30.0, 1e-4);
  // Yaw 90 with pitch 40 is the recentred pose raised by 40, so only pitch changes.
  tracker.receive(osc("/ypr", {90, 40, 0}));
  EXPECT_NEAR(tracker.angles().pitch, 40.0, 1e-4) << "pitch is about the recentred head's own ears";
}

TEST(HeadTracker, BadInputChangesNothing) {
  HeadTracker tracker;
  tracker.receive(osc("/ypr", {45, 10, 5}));
  const Quaternion before = tracker.orientation();
  Bytes nan = osc("/ypr", {1, 2, 3});
  // Overwrites four bytes of the payload so that the message must be reported as NonFinite.
  nan[16] = 0x7f, nan[17] = 0xc0, nan[18] = 0, nan[19] = 0;
  const Bytes ypr = osc("/ypr", {1, 2, 3});
  // Each input must come back with its own kind: four bytes short is Truncated; a wrong argument
  // count or a zero or near-zero quaternion is WrongArguments; an address that differs only in
  // case is UnknownAddress; a bundle is Malformed; and 65536 bytes or kMaxDatagramBytes + 4 bytes
  // is TooLarge.
  const std::vector<std::pair<Bytes, TrackerInputKind>> garbage{
      {Bytes(ypr.begin(), ypr.end() - 4), TrackerInputKind::Truncated},
      {nan, TrackerInputKind::NonFinite},
      {osc("/ypr", {1, 2}), TrackerInputKind::WrongArguments},
      {osc("/quaternion", {1, 2, 3}), TrackerInputKind::WrongArguments},
      {osc("/quaternion", {0, 0, 0, 0}), TrackerInputKind::WrongArguments},
      {osc("/SceneRotator/quaternions", {0, 0, 0, 1e-9f}), TrackerInputKind::WrongArguments},
      {osc("/yaw", {1}), TrackerInputKind::UnknownAddress},
      {osc("/YPR", {1, 2, 3}), TrackerInputKind::UnknownAddress},
      {Bytes{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0}, TrackerInputKind::Malformed},
      {Bytes(65536, '/'), TrackerInputKind::TooLarge},
      {Bytes(HeadTracker::kMaxDatagramBytes + 4, 0), TrackerInputKind::TooLarge},
  };
  for (const auto& [bytes, kind] : garbage) {
    // The second argument is a callable that gives the sender's description. The orientation must
    // stay bit for bit as it was, hence exact rather than near comparison.
    EXPECT_EQ(tracker.receive(bytes, [] { return std::string("127.0.0.1:5000"); }), kind) << bytes.size() << " bytes";
    const Quaternion now = tracker.orientation();
    EXPECT_EQ(now.w, before.w);
    EXPECT_EQ(now.x, before.x);
    EXPECT_EQ(now.y, before.y);
    EXPECT_EQ(now.z, before.z);
  }
}

TEST(HeadTrackerSettings, DefaultToLoopbackPort9001AndRoundTrip) {
  testing::TempDir folder;
  // A missing file yields the defaults: enabled, the loopback address and port 9001.
  const HeadTrackerSettings defaults = HeadTrackerSettings::load(folder / "none.json");
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.address, "127.0.0.1");
  EXPECT_EQ(defaults.port, 9001);

  HeadTrackerSettings chosen;
  chosen.enabled = false;
  chosen.port = 9123;
  chosen.address = "192.168.1.20";
  chosen.inverts = {true, false, true};
  // save reports success as a bool, and every saved field, the per-axis inverts included, must
  // read back.
  ASSERT_TRUE(chosen.save(folder / "head_tracker.json"));
  const HeadTrackerSettings read = HeadTrackerSettings::load(folder / "head_tracker.json");
  EXPECT_FALSE(read.enabled);
  EXPECT_EQ(read.port, 9123);
  EXPECT_EQ(read.address, "192.168.1.20");
  EXPECT_TRUE(read.inverts.yaw);
  EXPECT_FALSE(read.inverts.pitch);
  EXPECT_TRUE(read.inverts.roll);

  // Text cut off mid-value fails to parse and yields the default port.
  testing::write_bytes(folder / "broken.json", "{\"port\": ");
  EXPECT_EQ(HeadTrackerSettings::load(folder / "broken.json").port, 9001);
  // A port of 70000 is out of range and falls back to 9001, and a string where enabled expects a
  // boolean leaves it at true.
  testing::write_bytes(folder / "out_of_range.json", "{\"port\": 70000, \"enabled\": \"yes\"}");
  EXPECT_EQ(HeadTrackerSettings::load(folder / "out_of_range.json").port, 9001);
  EXPECT_TRUE(HeadTrackerSettings::load(folder / "out_of_range.json").enabled);
}

}  // namespace
}  // namespace qiro
