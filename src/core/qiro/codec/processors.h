#pragma once
// Whole-signal operations on ambisonic signals: rotation of the sound field
// and decoding to loudspeaker feeds.

#include <string>

#include <Eigen/Core>

#include "core/qiro/codec/utils.h"

namespace qiro::codec {

// Loudspeakers x samples.
using SpeakerFeeds = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
// One row per loudspeaker: (azimuth, elevation) in radians.
using SpeakerDirections = Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>;

// Output channel i = sum_j R[i, j] * input channel j with
// R = sh_rotation_matrix(N, yaw, pitch, roll). Throws std::invalid_argument
// "Number of channels {n} does not correspond to a complete ambisonic order".
AmbisonicSignal rotate_ambisonics(const AmbisonicSignal& ambi_signals, double yaw, double pitch, double roll);

// Decodes with the SN3D harmonic matrix Y of the loudspeaker directions
// (whatever the signal's normalisation), order floor(sqrt(channels)) - 1:
//  "projection"        pinv(Y)^T (singular values below 1e-15 x the largest dropped)
//  "mode_matching"     Y / loudspeakers
//  "energy_preserving" (V S^-1 U^T)^T / sqrt(loudspeakers)
//  "max_re"            as energy_preserving, with Y's degree-l columns scaled by
//                      1.0, 0.775, 0.4, 0.105 for l = 0..3 and 0 above.
// In the last two, singular values below 1e-15 x the largest (zero in exact
// arithmetic, for example the empty columns of max_re above order 3) get an
// inverse of zero rather than an enormous one. Channels beyond the order's
// (N + 1)^2 are ignored. Throws std::invalid_argument "Unknown decoding
// method: {method}".
SpeakerFeeds decode_to_speakers(const AmbisonicSignal& ambi_signals, const SpeakerDirections& speaker_positions,
                                const std::string& decoding_method = "projection");

// The loudspeakers x channels decoding matrix used by decode_to_speakers.
Eigen::MatrixXd speaker_decoding_matrix(int order, const SpeakerDirections& speaker_positions,
                                        const std::string& decoding_method = "projection");

}  // namespace qiro::codec
