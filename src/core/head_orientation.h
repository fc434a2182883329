#pragma once
// The orientation of a listener's head as a unit quaternion on the codec's
// axes (+x right, +y up, +z ahead).
//
// The quaternion (w, x, y, z) is the rotation that takes the head's own axes
// to the world's, by the usual formula R(q) v = q v q*: the head looks along
// R(q) (0, 0, 1). Because the codec's axes are left-handed, a positive turn
// about +y takes +z (ahead) toward +x (right): (cos 45°, 0, sin 45°, 0) faces
// right, (cos 45°, -sin 45°, 0, 0) faces up, (cos 45°, 0, 0, -sin 45°) has
// the right ear down.
//
// Head angles (HeadAngles) are the player's own: yaw positive to the right,
// pitch positive up, roll positive with the right ear down; in degrees. They
// combine as yaw, then pitch about the turned head's ear axis, then roll
// about its nose: R = Yaw(yaw) Pitch(pitch) Roll(roll), as the engine turns
// the listener (codec/sound_field_rotation.h's Yaw and Pitch; its Roll with
// the opposite sign).

#include <array>
#include <cmath>

namespace qiro {

struct Quaternion {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct HeadAngles {
  double yaw = 0.0;    // degrees, positive to the right
  double pitch = 0.0;  // degrees, positive up
  double roll = 0.0;   // degrees, positive with the right ear down
};

inline Quaternion operator*(const Quaternion& a, const Quaternion& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

inline Quaternion conjugate(const Quaternion& q) { return {q.w, -q.x, -q.y, -q.z}; }

inline bool is_identity(const Quaternion& q) { return q.x == 0.0 && q.y == 0.0 && q.z == 0.0; }

// Row-major 3x3 rotation matrix R(q) of a unit quaternion.
std::array<double, 9> rotation_matrix(const Quaternion& q);

// The unit quaternion of a row-major rotation matrix.
Quaternion quaternion_of(const std::array<double, 9>& matrix);

// q scaled to unit length; identity when q is (nearly) zero or not finite.
Quaternion normalized(const Quaternion& q);

// The rotation by `degrees` about a unit axis (ax, ay, az), positive by the
// usual formula (about +y: from +z toward +x).
Quaternion axis_rotation(double ax, double ay, double az, double degrees);

Quaternion from_head_angles(const HeadAngles& angles);
// Pitch in [-90, 90]; at +-90 the roll is folded into the yaw.
HeadAngles head_angles_of(const Quaternion& q);

// R(q) v.
std::array<double, 3> rotate(const Quaternion& q, const std::array<double, 3>& v);

}  // namespace qiro
