#pragma once
// The all-round ambisonic decoder (AllRAD) for loudspeaker layouts that do
// not sample the sphere evenly (5.1, 7.1, 7.1.4, ...).
//
// The sound field is first decoded to 240 virtual loudspeakers on a spherical
// 21-design (Hardin and Sloane), where a sampling decoder is exact up to
// order 10, with max-rE weights per degree. Each virtual loudspeaker is then
// panned onto the real layout by VBAP on the layout's triangulation (the
// convex hull of its directions). A layout without a loudspeaker within 45
// degrees of a pole gets an imaginary one there, so that the hull closes
// over the gap; the imaginary loudspeaker's signal is shared among its
// neighbours on the hull with equal energy (1 / neighbours each), never
// dropped, so sources above or below the layout keep their energy.
//
// Directions are the codec's (azimuth positive to the right, from straight
// ahead; elevation positive up), in radians. Input channels are the codec's
// SN3D harmonics in ACN order (encoders.h). The matrix is scaled so that a
// unit source gives the loudspeakers a summed energy of 1 on average over
// the sphere.

#include <vector>

#include <Eigen/Core>

namespace qiro::codec {

struct LoudspeakerDirection {
  double azimuth = 0.0;
  double elevation = 0.0;
};

// The 240 unit vectors (x right, y up, z ahead) of the 21-design, built
// from its 20 orbits under the rotations of the tetrahedron.
const std::vector<Eigen::Vector3d>& t_design_240();

// max-rE weight of each degree 0..order: P_n(r) for r the largest root of
// the Legendre polynomial P_{order+1}.
std::vector<double> max_re_weights(int order);

// The loudspeakers x (order + 1)^2 decoding matrix. Throws
// std::invalid_argument for fewer than three loudspeakers, a negative order
// or a layout whose hull does not enclose the listener (even with the
// imaginary loudspeakers).
Eigen::MatrixXd allrad_decoding_matrix(int order, const std::vector<LoudspeakerDirection>& loudspeakers);

}  // namespace qiro::codec
