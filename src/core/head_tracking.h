#pragma once
// Head tracking: OSC messages from a head tracker (or its companion app)
// turned into the orientation of the listener's head, on the codec's axes
// (core/head_orientation.h states them).
//
// The messages it reads are the table kHeadTrackerAddresses below (the
// README has the same table). Every argument is a float32; angles are in
// degrees.
//  - /ypr yaw pitch roll: the head's yaw (positive to the right, as the
//    player's own look), pitch (positive up) and roll (positive with the
//    right ear down), applied in that order.
//  - /quaternion w x y z: the head's orientation on the codec's axes (x
//    right, y up, z ahead), the rotation from the head's axes to the world's:
//    (0.7071, 0, 0.7071, 0) faces right.
//  - /SceneRotator/ypr yaw pitch roll: the rotation of the scene, as a
//    scene-rotator plugin takes it, on the plugin's axes (x ahead, y left,
//    z up; each angle counter-clockwise about its axis by the right-hand
//    rule): S = Rz(yaw) Ry(pitch) Rx(roll). The head is turned by the
//    inverse: yaw +90 is the head turned 90 degrees to the right, pitch +30
//    the head 30 degrees up, roll +10 the head tilted toward the left
//    shoulder.
//  - /SceneRotator/quaternions w x y z: the same scene rotation S as a
//    quaternion on the plugin's axes; the head is turned by its inverse.
//
// Quaternions need not be of unit length (they are normalised); a zero one
// is refused. Senders disagree on signs: HeadTracker inverts any of yaw,
// pitch and roll of the received orientation before use.
//
// Bad input (a datagram the OSC decoder refuses, an unknown address, the
// wrong arguments for a known one, a zero quaternion) is ignored; the first
// datagram of each kind in a run of the program is logged as a warning
// (logger core.head_tracking), later ones are not.
//
// Threads: HeadTracker is used by one thread (the GUI's). Real-time safe it
// is not required to be, but receive() allocates nothing except for the one
// warning per kind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/head_orientation.h"
#include "core/osc_message.h"

namespace qiro {

enum class TrackerMessage { Ypr, Quaternion, SceneRotatorYpr, SceneRotatorQuaternions };

struct TrackerAddress {
  TrackerMessage kind;
  const char* address;
  const char* type_tags;
  const char* meaning;
};

inline constexpr std::array<TrackerAddress, 4> kHeadTrackerAddresses{{
    {TrackerMessage::Ypr, "/ypr", "fff",
     "yaw, pitch, roll of the head in degrees: yaw positive to the right (as the player's look), pitch positive "
     "up, roll positive with the right ear down"},
    {TrackerMessage::Quaternion, "/quaternion", "ffff",
     "w, x, y, z of the head's orientation on the codec's axes (x right, y up, z ahead)"},
    {TrackerMessage::SceneRotatorYpr, "/SceneRotator/ypr", "fff",
     "yaw, pitch, roll in degrees of the scene's rotation on the plugin's axes (x ahead, y left, z up; "
     "counter-clockwise positive), S = Rz(yaw) Ry(pitch) Rx(roll); the head is turned by the inverse"},
    {TrackerMessage::SceneRotatorQuaternions, "/SceneRotator/quaternions", "ffff",
     "w, x, y, z of the scene's rotation on the plugin's axes; the head is turned by the inverse"},
}};

// Why a datagram changed nothing. The decoder's faults are kinds of their own.
enum class TrackerInputKind {
  Accepted,
  Malformed,       // refused by the OSC decoder (other than below)
  Truncated,       // cut short
  NonFinite,       // a NaN or infinite number
  TooLarge,        // longer than kMaxDatagramBytes
  UnknownAddress,  // a well-formed message at an address not in the table
  WrongArguments,  // a known address with other type tags, or a zero quaternion
};
inline constexpr std::size_t kTrackerInputKinds = 7;

// The orientation of the head that a decoded message gives (before inverts
// and recentring), or the kind of fault.
struct TrackerReading {
  TrackerInputKind kind = TrackerInputKind::Accepted;
  Quaternion orientation;
};
TrackerReading read_tracker_message(const osc::Message& message);

// Turns the scene rotator's axes (x ahead, y left, z up) into the codec's.
Quaternion from_scene_rotator_axes(const Quaternion& q);

// Logs the first warning of `kind` in this run of the program; true when it
// did. Thread-safe.
bool warn_once_per_run(TrackerInputKind kind, std::string_view detail);

struct TrackerInverts {
  bool yaw = false;
  bool pitch = false;
  bool roll = false;
};

class HeadTracker {
 public:
  // No reasonable tracker message is near this; longer datagrams are
  // refused without being read.
  static constexpr std::size_t kMaxDatagramBytes = 1024;

  // Reads one datagram. An accepted one becomes the tracker's orientation;
  // anything else changes nothing (and warns once per kind per run).
  // `sender` names where it came from, for that warning; it is called only
  // when the warning is written.
  TrackerInputKind receive(std::span<const std::uint8_t> datagram, const std::function<std::string()>& sender = {});

  // The received orientation with the inverts applied, relative to the
  // recentred ahead: what the listener's look is turned by.
  Quaternion orientation() const;
  // The same as head angles (what the player shows).
  HeadAngles angles() const { return head_angles_of(orientation()); }
  // Whether any message was accepted yet.
  bool has_reading() const { return has_reading_; }

  // Takes the current orientation as straight ahead.
  void recentre();
  void set_inverts(const TrackerInverts& inverts) { inverts_ = inverts; }
  const TrackerInverts& inverts() const { return inverts_; }

 private:
  Quaternion inverted(const Quaternion& raw) const;

  Quaternion raw_;     // as received
  Quaternion centre_;  // inverted orientation taken as ahead
  TrackerInverts inverts_;
  bool has_reading_ = false;
};

// The head tracker's settings, kept in ~/.qiro_studio/head_tracker.json.
struct HeadTrackerSettings {
  static constexpr int kDefaultPort = 9001;
  bool enabled = true;
  std::string address = "127.0.0.1";  // listens on loopback unless the user enters another
  int port = kDefaultPort;
  TrackerInverts inverts;

  static std::filesystem::path file();
  // The saved settings; the defaults when there are none, and a warning and
  // the defaults for a file that does not read.
  static HeadTrackerSettings load(const std::filesystem::path& path = file());
  // Writes them (atomically); false, with a warning, when that fails.
  bool save(const std::filesystem::path& path = file()) const;
};

}  // namespace qiro
