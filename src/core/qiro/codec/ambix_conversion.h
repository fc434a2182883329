#pragma once
// Converting the codec's ambisonic channels to AmbiX, channel by channel.
//
// AmbiX (what DAWs and ambisonic plug-ins read):
//  - ACN channel order (index l*l + l + m), the same order the codec uses;
//  - SN3D in the Schmidt semi-normalised sense:
//      N_ambix(l, m) = sqrt((2 - delta_m0) (l - |m|)! / (l + |m|)!),
//    so the omnidirectional channel carries the signal at unit gain
//    (no 1/sqrt(4 pi));
//  - no Condon-Shortley phase;
//  - azimuth phi counter-clockwise from the front (toward the left), elevation
//    upward; Y(l, m) = N_ambix P~_l^|m|(sin el) * (cos(|m| phi) for m >= 0,
//    sin(|m| phi) for m < 0), P~ without the (-1)^m phase.
//
// The codec (core/qiro/codec/math_utils.h):
//  - frame +x right, +y up, +z front; azimuth theta from +z toward +x, i.e.
//    clockwise seen from above, so phi = -theta;
//  - P_l^m with the Condon-Shortley phase: P_l^|m| = (-1)^|m| P~_l^|m|;
//  - Y(l, m) = N_c(l, m) * k_m * P_l^|m|(cos polar) * (cos(m theta) for m > 0,
//    sin(|m| theta) for m < 0), with k_m = sqrt(2) for m != 0 and 1 for m = 0,
//    and N_c the header's normalisation table (the codec's own SN3D, N3D or
//    FuMa factors, normalization_factors()).
//
// Using cos(|m| phi) = cos(|m| theta) and sin(|m| phi) = -sin(|m| theta), one
// real factor per channel turns a codec channel into the AmbiX channel of the
// same direction:
//
//   ambix(l, m) = codec(l, m) * sign(m) * N_ambix(l, m) / (N_c(l, m) * k_m)
//   sign(m) = (-1)^m for m >= 0 (the Condon-Shortley phase),
//             (-1)^(|m| + 1) for m < 0 (the phase and the mirrored azimuth).
//
// For the codec's SN3D this is sqrt(4 pi / (2l + 1)) in magnitude for m = 0
// and sqrt(2 pi / (2l + 1)) for m != 0. At first order, for example:
// W * 3.5449, Y * 1.4472, Z * 2.0466, X * -1.4472.

#include <vector>

#include "core/qiro/codec/utils.h"

namespace qiro::codec {

// N_ambix(l, m) above. Requires |m| <= l.
double ambix_sn3d_factor(int l, int m);

// The factor of every ACN channel of an order-`order` signal that was encoded
// with `normalization` ((order + 1)^2 entries). Throws std::invalid_argument
// for a negative order or a normalisation outside the enumeration.
std::vector<double> ambix_channel_factors(int order, AmbisonicNormalization normalization);

}  // namespace qiro::codec
