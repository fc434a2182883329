/*
 * Turns OSC datagrams from a head tracker into listener orientations, and stores the tracker
 * settings. HeadTracker::receive size-checks and decodes a datagram, read_tracker_message maps its
 * address and arguments to a quaternion on the codec's axes, and an accepted reading becomes raw_.
 * orientation then applies the axis inversions and takes away centre_, which recentre captures
 * from the current raw reading. Rejected input is sorted into a TrackerInputKind and logged at
 * most once per kind for the whole process, through warned_kinds. Settings are read from and
 * written to head_tracker.json in the user data folder.
 */
#include "core/head_tracking.h"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/base/paths.h"

namespace qiro {
namespace {

Logger& logger() { return get_logger("core.head_tracking"); }

// Linear search over kHeadTrackerAddresses; the first exact match wins.
const TrackerAddress* find_address(std::string_view address) {
  for (const TrackerAddress& entry : kHeadTrackerAddresses)
    if (address == entry.address) return &entry;
  return nullptr;
}

// read_tracker_message calls this only after the message's type tags equal the entry's, so
// argument i has the type the tags describe.
double real(const osc::Message& message, std::size_t i) { return static_cast<double>(message.arguments[i].real); }

// Every decode fault other than Truncated and NonFinite counts as Malformed.
TrackerInputKind kind_of(osc::Fault fault) {
  switch (fault) {
    case osc::Fault::Ok:
      return TrackerInputKind::Accepted;
    case osc::Fault::Truncated:
      return TrackerInputKind::Truncated;
    case osc::Fault::NonFinite:
      return TrackerInputKind::NonFinite;
    default:
      return TrackerInputKind::Malformed;
  }
}

std::string_view kind_text(TrackerInputKind kind) {
  switch (kind) {
    case TrackerInputKind::Accepted:
      return "accepted";
    case TrackerInputKind::Malformed:
      return "a malformed OSC message";
    case TrackerInputKind::Truncated:
      return "a truncated OSC message";
    case TrackerInputKind::NonFinite:
      return "a message with a NaN or infinite number";
    case TrackerInputKind::TooLarge:
      return "a datagram too large for a head tracker";
    case TrackerInputKind::UnknownAddress:
      return "a message at an unknown address";
    case TrackerInputKind::WrongArguments:
      return "a message with the wrong arguments";
  }
  return "unknown input";
}

// One flag per input kind, shared by every HeadTracker and thread. A flag is set once and never
// cleared, so each kind warns at most once per process.
std::array<std::atomic<bool>, kTrackerInputKinds> warned_kinds{};

}  // namespace

Quaternion from_scene_rotator_axes(const Quaternion& q) {
  // Codec axes from the plugin's: x_codec = -y, y_codec = z, z_codec = x.
  // That change of axes flips handedness, so the rotation's axis (the
  // quaternion's vector part) changes sign beside being moved.
  return {q.w, q.y, -q.z, -q.x};
}

TrackerReading read_tracker_message(const osc::Message& message) {
  const TrackerAddress* entry = find_address(message.address);
  if (entry == nullptr) return {TrackerInputKind::UnknownAddress, {}};
  // The tags must match exactly, so extra or missing arguments give WrongArguments.
  if (message.type_tags != entry->type_tags) return {TrackerInputKind::WrongArguments, {}};
  // A quaternion that is not finite or is shorter than 1e-6 is rejected, rather than left to
  // normalized, which would only turn one shorter than 1e-9 into the identity.
  const auto as_quaternion = [&message]() -> std::optional<Quaternion> {
    const Quaternion q{real(message, 0), real(message, 1), real(message, 2), real(message, 3)};
    const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (!std::isfinite(norm) || norm < 1e-6) return std::nullopt;
    return normalized(q);
  };
  switch (entry->kind) {
    case TrackerMessage::Ypr:
      // The arguments are yaw, pitch and roll in degrees, in HeadAngles' convention.
      return {TrackerInputKind::Accepted, from_head_angles({real(message, 0), real(message, 1), real(message, 2)})};
    case TrackerMessage::Quaternion: {
      const std::optional<Quaternion> q = as_quaternion();
      if (!q) return {TrackerInputKind::WrongArguments, {}};
      return {TrackerInputKind::Accepted, *q};
    }
    case TrackerMessage::SceneRotatorYpr: {
      // The angles are turns about the plugin's z, y and x axes, composed in that order. The
      // result is moved to codec axes and conjugated, which inverts a unit rotation, so the
      // reading is the inverse of the scene's rotation.
      const Quaternion scene = axis_rotation(0, 0, 1, real(message, 0)) * axis_rotation(0, 1, 0, real(message, 1)) *
                               axis_rotation(1, 0, 0, real(message, 2));
      return {TrackerInputKind::Accepted, conjugate(from_scene_rotator_axes(scene))};
    }
    case TrackerMessage::SceneRotatorQuaternions: {
      const std::optional<Quaternion> q = as_quaternion();
      if (!q) return {TrackerInputKind::WrongArguments, {}};
      return {TrackerInputKind::Accepted, conjugate(from_scene_rotator_axes(*q))};
    }
  }
  // Reached only if entry->kind holds a value outside the four cases.
  return {TrackerInputKind::UnknownAddress, {}};
}

bool warn_once_per_run(TrackerInputKind kind, std::string_view detail) {
  const std::size_t index = static_cast<std::size_t>(kind);
  // Accepted never warns, and the index check keeps any other out-of-range kind from indexing
  // warned_kinds.
  if (kind == TrackerInputKind::Accepted || index >= warned_kinds.size()) return false;
  // exchange checks and sets the flag in one atomic step, so even with concurrent callers only one
  // logs each kind.
  if (warned_kinds[index].exchange(true)) return false;
  logger().warning("Ignored {} from the head tracker{}; further ones are ignored silently", kind_text(kind), detail);
  return true;
}

TrackerInputKind HeadTracker::receive(std::span<const std::uint8_t> datagram,
                                      const std::function<std::string()>& sender) {
  TrackerInputKind kind = TrackerInputKind::Accepted;
  std::string_view detail;
  osc::Decoded decoded;
  // Oversized datagrams are rejected before any decoding.
  if (datagram.size() > kMaxDatagramBytes) {
    kind = TrackerInputKind::TooLarge;
  } else {
    decoded = osc::decode_message(datagram);
    kind = kind_of(decoded.fault);
    if (!decoded.ok()) detail = osc::fault_text(decoded.fault);
  }
  TrackerReading reading;
  if (kind == TrackerInputKind::Accepted) {
    reading = read_tracker_message(decoded.message);
    kind = reading.kind;
  }
  if (kind != TrackerInputKind::Accepted) {
    // This early check skips building the detail text, and calling sender, once the kind has
    // already warned; warn_once_per_run still makes the final atomic decision.
    if (!warned_kinds[static_cast<std::size_t>(kind)].load()) {
      std::string text;
      if (sender) text += fmt::format(" from {}", sender());
      // For address and argument mismatches, the text shows the received address and type tags.
      if (kind == TrackerInputKind::UnknownAddress || kind == TrackerInputKind::WrongArguments)
        text += fmt::format(" ({} ,{})", decoded.message.address, decoded.message.type_tags);
      else if (!detail.empty())
        text += fmt::format(" ({})", detail);
      warn_once_per_run(kind, text);
    }
    return kind;
  }
  // Only accepted readings update raw_, so rejected input leaves the last orientation in place.
  raw_ = reading.orientation;
  has_reading_ = true;
  return kind;
}

Quaternion HeadTracker::inverted(const Quaternion& raw) const {
  // With no inversion the reading is returned as is, skipping the trip through angles, which folds
  // roll into yaw at pitch +-90.
  if (!inverts_.yaw && !inverts_.pitch && !inverts_.roll) return raw;
  HeadAngles angles = head_angles_of(raw);
  if (inverts_.yaw) angles.yaw = -angles.yaw;
  if (inverts_.pitch) angles.pitch = -angles.pitch;
  if (inverts_.roll) angles.roll = -angles.roll;
  return from_head_angles(angles);
}

// centre_ is stored after inversion, so both sides use the same inverted frame. Right after
// recentre, with raw_ unchanged, this gives the identity.
Quaternion HeadTracker::orientation() const { return normalized(conjugate(centre_) * inverted(raw_)); }

void HeadTracker::recentre() { centre_ = inverted(raw_); }

std::filesystem::path HeadTrackerSettings::file() { return user_data_folder() / "head_tracker.json"; }

HeadTrackerSettings HeadTrackerSettings::load(const std::filesystem::path& path) {
  HeadTrackerSettings settings;
  std::error_code error;
  // A missing file, or a path that is not a regular file, gives the defaults silently; a failed
  // check goes into error instead of throwing.
  if (!std::filesystem::is_regular_file(path, error)) return settings;
  try {
    const Value saved = json_loads(read_file(path));
    // A parse failure or a non-object document is caught below and gives all defaults, not the
    // partly filled settings.
    if (!saved.is_map()) throw std::runtime_error("not an object");
    // A key that is missing or not a boolean keeps its default.
    const auto flag = [&saved](const char* key, bool& into) {
      if (const Value* v = saved.get(key); v && v->is_bool()) into = v->as_bool();
    };
    flag("enabled", settings.enabled);
    flag("invert_yaw", settings.inverts.yaw);
    flag("invert_pitch", settings.inverts.pitch);
    flag("invert_roll", settings.inverts.roll);
    if (const Value* v = saved.get("address"); v && v->is_text() && !v->as_text().empty())
      settings.address = v->as_text();
    // Only ports 1 to 65535 are taken; anything else keeps the default.
    if (const Value* v = saved.get("port"); v && v->is_int() && v->as_int() > 0 && v->as_int() < 65536)
      settings.port = static_cast<int>(v->as_int());
  } catch (const std::exception& e) {
    logger().warning("Ignored the head tracker settings in {}: {}", path.string(), e.what());
    return HeadTrackerSettings{};
  }
  return settings;
}

bool HeadTrackerSettings::save(const std::filesystem::path& path) const {
  try {
    // Any failure here, including one from write_file_atomically, is logged and reported as false
    // instead of thrown.
    std::filesystem::create_directories(path.parent_path());
    ValueMap saved{{"enabled", enabled},
                   {"address", address},
                   {"port", static_cast<std::int64_t>(port)},
                   {"invert_yaw", inverts.yaw},
                   {"invert_pitch", inverts.pitch},
                   {"invert_roll", inverts.roll}};
    write_file_atomically(path, json_dumps(Value(std::move(saved)), JsonLayout::Indented) + "\n");
    return true;
  } catch (const std::exception& e) {
    logger().warning("Could not save the head tracker settings: {}", e.what());
    return false;
  }
}

}  // namespace qiro
