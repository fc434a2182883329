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

// The sound field turned by (yaw, pitch, roll): every source encoded at a
// direction d comes out encoded at the rotated direction. Angles, their order
// and signs are those of SoundFieldRotation (sound_field_rotation.h); the
// normalisation must be the one the signal was encoded in. Throws
// std::invalid_argument "Number of channels {n} does not correspond to a
// complete ambisonic order".
AmbisonicSignal rotate_ambisonics(const AmbisonicSignal& ambi_signals, double yaw, double pitch, double roll,
                                  AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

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
// method: {method}", "Ambisonic signal has no channels", "At least one
// loudspeaker is required" or "Loudspeaker {i} has a non-finite direction".
SpeakerFeeds decode_to_speakers(const AmbisonicSignal& ambi_signals, const SpeakerDirections& speaker_positions,
                                const std::string& decoding_method = "projection");

// The loudspeakers x channels decoding matrix used by decode_to_speakers;
// refuses an empty or non-finite loudspeaker set as decode_to_speakers does.
Eigen::MatrixXd speaker_decoding_matrix(int order, const SpeakerDirections& speaker_positions,
                                        const std::string& decoding_method = "projection");

}  // namespace qiro::codec
