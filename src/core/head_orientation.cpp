#include "core/head_orientation.h"

#include <algorithm>
#include <numbers>

namespace qiro {
namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

}  // namespace

std::array<double, 9> rotation_matrix(const Quaternion& q) {
  const double xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
  const double xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
  const double wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
  return {1 - 2 * (yy + zz), 2 * (xy - wz),     2 * (xz + wy),  //
          2 * (xy + wz),     1 - 2 * (xx + zz), 2 * (yz - wx),  //
          2 * (xz - wy),     2 * (yz + wx),     1 - 2 * (xx + yy)};
}

Quaternion quaternion_of(const std::array<double, 9>& m) {
  // Shepperd: start from the largest of w, x, y, z, so no division is small.
  const double trace = m[0] + m[4] + m[8];
  Quaternion q;
  if (trace >= m[0] && trace >= m[4] && trace >= m[8]) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + trace));
    q = {s / 4, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s};
  } else if (m[0] >= m[4] && m[0] >= m[8]) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + m[0] - m[4] - m[8]));
    q = {(m[7] - m[5]) / s, s / 4, (m[1] + m[3]) / s, (m[2] + m[6]) / s};
  } else if (m[4] >= m[8]) {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + m[4] - m[0] - m[8]));
    q = {(m[2] - m[6]) / s, (m[1] + m[3]) / s, s / 4, (m[5] + m[7]) / s};
  } else {
    const double s = 2.0 * std::sqrt(std::max(0.0, 1.0 + m[8] - m[0] - m[4]));
    q = {(m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, s / 4};
  }
  return normalized(q);
}

Quaternion normalized(const Quaternion& q) {
  const double norm = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  if (!std::isfinite(norm) || norm < 1e-9) return {};
  return {q.w / norm, q.x / norm, q.y / norm, q.z / norm};
}

Quaternion axis_rotation(double ax, double ay, double az, double degrees) {
  const double half = degrees * kDegree / 2.0;
  const double s = std::sin(half);
  return {std::cos(half), ax * s, ay * s, az * s};
}

Quaternion from_head_angles(const HeadAngles& angles) {
  // Pitch up turns +z toward +y and roll right-ear-down turns +x toward -y:
  // both are negative turns by the usual formula on these axes.
  return axis_rotation(0, 1, 0, angles.yaw) * axis_rotation(1, 0, 0, -angles.pitch) *
         axis_rotation(0, 0, 1, -angles.roll);
}

HeadAngles head_angles_of(const Quaternion& q) {
  // R = Yaw(a) Pitch(e) Roll(r): its third column is the gaze
  // (sin a cos e, sin e, cos a cos e) and its second row
  // (-cos e sin r, cos e cos r, sin e).
  const std::array<double, 9> m = rotation_matrix(normalized(q));
  HeadAngles angles;
  angles.pitch = std::asin(std::clamp(m[5], -1.0, 1.0)) / kDegree;
  if (std::hypot(m[3], m[4]) < 1e-9) {
    // Straight up or down: only yaw and roll together are defined.
    angles.yaw = std::atan2(-m[6], m[0]) / kDegree;
    angles.roll = 0.0;
  } else {
    angles.yaw = std::atan2(m[2], m[8]) / kDegree;
    angles.roll = std::atan2(-m[3], m[4]) / kDegree;
  }
  return angles;
}

std::array<double, 3> rotate(const Quaternion& q, const std::array<double, 3>& v) {
  const std::array<double, 9> m = rotation_matrix(q);
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

}  // namespace qiro
