#pragma once
// Rotation of a whole ambisonic sound field.
//
// A rotation R of directions (a 3x3 matrix on the codec's axes: +x right,
// +y up, +z ahead) has one sound-field rotation per normalisation: the
// block-diagonal matrix that maps the encoding of any direction d to the
// encoding of R d, so every source of the field turns with R. Degrees never
// mix, so the matrix is stored as one (2l + 1)-square block per degree l.
//
// Angles are in radians and turn directions, not the listener:
//  - yaw turns about the vertical y axis, from +z (ahead) toward +x (right):
//    yaw +pi/2 takes a source straight ahead to azimuth +90 degrees (+x);
//  - pitch turns about the x axis, from +z (ahead) toward +y (up):
//    pitch +pi/2 takes a source straight ahead to straight up;
//  - roll turns about the z axis, from +x (right) toward +y (up):
//    roll +pi/2 takes a source at the right to straight up.
// They combine as R = Yaw(yaw) * Pitch(pitch) * Roll(roll): a direction is
// rolled first, then pitched, then yawed, each about the fixed axes.
//
// In N3D the harmonics are orthonormal and every block is orthogonal. SN3D
// is N3D times sqrt 2 on every m != 0 channel, so its blocks are the N3D
// blocks conjugated by that diagonal: a pure yaw stays orthogonal, pitch and
// roll do not. FUMA's degree-1 block carries the same sqrt 2 between m != 0
// and m = 0; from degree 2 on FUMA is a per-degree multiple of N3D and its
// blocks are the orthogonal ones.
//
// The blocks are built from Wigner small-d matrices by a recursion over the
// degree that stays accurate at every order the container allows (up to
// 254, orthogonal to about 1e-14 there). Building one costs some tens of
// microseconds at order 7 and a few milliseconds at order 30; the cost grows
// as the fourth power of the order when pitch and roll are both non-zero,
// and a pure yaw costs almost nothing.

#include <vector>

#include <Eigen/Core>

#include "core/qiro/codec/utils.h"

namespace qiro::codec {

// R = Yaw(yaw) * Pitch(pitch) * Roll(roll), acting on (x, y, z) column vectors.
Eigen::Matrix3d direction_rotation(double yaw, double pitch, double roll);

class SoundFieldRotation {
 public:
  // Throws std::invalid_argument for a negative order or a normalisation
  // outside the enumeration ("Unsupported normalization: {value}").
  SoundFieldRotation(int order, double yaw, double pitch, double roll,
                     AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

  int order() const { return static_cast<int>(blocks_.size()) - 1; }
  Eigen::Index channels() const { return static_cast<Eigen::Index>(blocks_.size() * blocks_.size()); }

  // The block of degree l; rows and columns run over m = -l..l (ACN order).
  const Eigen::MatrixXd& block(int degree) const { return blocks_.at(static_cast<std::size_t>(degree)); }

  // The whole (order + 1)^2-square matrix, zero between degrees.
  Eigen::MatrixXd matrix() const;

  // output = matrix() * input, degree by degree. Both have channels() rows
  // and the same number of samples; they must not overlap.
  void apply(const Eigen::Ref<const AmbisonicSignal>& input, Eigen::Ref<AmbisonicSignal> output) const;

 private:
  std::vector<Eigen::MatrixXd> blocks_;
};

}  // namespace qiro::codec
