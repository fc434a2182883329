/*
 * Rotates ambisonic signals through SoundFieldRotation and decodes them to loudspeaker feeds.
 * Decoding samples SN3D spherical harmonics at each loudspeaker direction into a matrix Y with one
 * row per loudspeaker and one column per channel. It derives a decoding matrix from Y by the
 * chosen method and multiplies that matrix with the leading channels of the signal.
 * Pseudo-inverses come from a thin SVD in which tiny singular values invert to zero.
 */
#include "core/qiro/codec/processors.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>
#include <Eigen/SVD>

#include "core/qiro/codec/math_utils.h"
#include "core/qiro/codec/sound_field_rotation.h"

namespace qiro::codec {

namespace {

constexpr double kSingularValueCutoff = 1e-15;

int complete_order(Eigen::Index n_channels) {
  // Rounding the square root and squaring it back tests for an exact square: 16 channels give root
  // 4 and order 3, while 15 also give root 4 but 16 differs from 15, so it throws.
  const auto root = static_cast<Eigen::Index>(std::llround(std::sqrt(static_cast<double>(n_channels))));
  if (root * root != n_channels) {
    throw std::invalid_argument(
        fmt::format("Number of channels {} does not correspond to a complete ambisonic order", n_channels));
  }
  return static_cast<int>(root) - 1;
}

double max_re_gain(int degree) {
  static constexpr double kGains[] = {1.0, 0.775, 0.4, 0.105};
  return degree < 4 ? kGains[degree] : 0.0;
}

// Reduced SVD Y = U S V^T; the inverse of S with values below the cutoff
// (relative to the largest) set to zero.
struct ReducedSvd {
  Eigen::MatrixXd u;
  Eigen::VectorXd inverse_s;
  Eigen::MatrixXd v;
};

ReducedSvd reduced_svd(const Eigen::MatrixXd& y) {
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(y, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  // With a largest value of 2.0 the cutoff is 2e-15, so a value of 1e-16 inverts to 0 instead of
  // 1e16; an empty matrix has no values and gets a zero cutoff.
  const double cutoff = s.size() > 0 ? kSingularValueCutoff * s.maxCoeff() : 0.0;
  Eigen::VectorXd inverse(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i) inverse[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
  return {svd.matrixU(), inverse, svd.matrixV()};
}

// (V S^-1 U^T)^T = U S^-1 V^T
Eigen::MatrixXd pseudo_inverse_transposed(const Eigen::MatrixXd& y) {
  const ReducedSvd svd = reduced_svd(y);
  return svd.u * svd.inverse_s.asDiagonal() * svd.v.transpose();
}

// An empty set would give a decoding matrix with no rows (and an SVD of
// nothing); a non-finite angle would give meaningless, enormous gains.
void check_speakers(const SpeakerDirections& speakers) {
  if (speakers.rows() == 0) throw std::invalid_argument("At least one loudspeaker is required");
  for (Eigen::Index i = 0; i < speakers.rows(); ++i) {
    if (!speakers.row(i).allFinite())
      throw std::invalid_argument(fmt::format("Loudspeaker {} has a non-finite direction", i));
  }
}

Eigen::MatrixXd harmonic_matrix(int order, const SpeakerDirections& speakers) {
  // Order 1 gives 4 columns and order 3 gives 16.
  const Eigen::Index n_channels = static_cast<Eigen::Index>(order + 1) * (order + 1);
  Eigen::MatrixXd y(speakers.rows(), n_channels);
  for (Eigen::Index i = 0; i < speakers.rows(); ++i) {
    // The second angle passed is pi/2 minus the loudspeaker's elevation, so a loudspeaker on the
    // horizon gives pi/2.
    y.row(i) = compute_all_spherical_harmonics(order, speakers(i, 0), std::numbers::pi / 2 - speakers(i, 1),
                                               AmbisonicNormalization::SN3D)
                   .transpose();
  }
  return y;
}

}  // namespace

AmbisonicSignal rotate_ambisonics(const AmbisonicSignal& ambi_signals, double yaw, double pitch, double roll,
                                  AmbisonicNormalization normalization) {
  const int order = complete_order(ambi_signals.rows());
  // Zero rows is a perfect square with root 0, which is the only way order reaches -1.
  if (order < 0) return ambi_signals;  // no channels: nothing to turn
  AmbisonicSignal rotated(ambi_signals.rows(), ambi_signals.cols());
  SoundFieldRotation(order, yaw, pitch, roll, normalization).apply(ambi_signals, rotated);
  return rotated;
}

Eigen::MatrixXd speaker_decoding_matrix(int order, const SpeakerDirections& speaker_positions,
                                        const std::string& decoding_method) {
  check_speakers(speaker_positions);
  const Eigen::MatrixXd y = harmonic_matrix(order, speaker_positions);
  const double n_speakers = static_cast<double>(speaker_positions.rows());
  // Methods match by exact string; any other spelling reaches the throw below.
  if (decoding_method == "projection") return pseudo_inverse_transposed(y);
  // No inverse here: each loudspeaker's row of Y is scaled by one over the count, so 4
  // loudspeakers give 0.25.
  if (decoding_method == "mode_matching") return y / n_speakers;
  if (decoding_method == "energy_preserving") return pseudo_inverse_transposed(y) / std::sqrt(n_speakers);
  if (decoding_method == "max_re") {
    Eigen::MatrixXd weighted = y;
    for (int l = 0; l <= order; ++l) {
      // Degree l occupies columns l*l to l*l + 2l, so l = 2 scales columns 4 to 8.
      weighted.middleCols(static_cast<Eigen::Index>(l) * l, 2 * l + 1) *= max_re_gain(l);
    }
    return pseudo_inverse_transposed(weighted) / std::sqrt(n_speakers);
  }
  throw std::invalid_argument("Unknown decoding method: " + decoding_method);
}

SpeakerFeeds decode_to_speakers(const AmbisonicSignal& ambi_signals, const SpeakerDirections& speaker_positions,
                                const std::string& decoding_method) {
  if (ambi_signals.rows() == 0) throw std::invalid_argument("Ambisonic signal has no channels");
  // The floor decodes an incomplete channel count at the lower complete order: 10 channels give
  // floor(3.16) - 1 = 2.
  const int order = static_cast<int>(std::floor(std::sqrt(static_cast<double>(ambi_signals.rows())))) - 1;
  const Eigen::MatrixXd d = speaker_decoding_matrix(order, speaker_positions, decoding_method);
  // d has (order + 1)^2 columns, so topRows passes exactly that many channels; with 10 channels
  // the first 9 are used.
  return d * ambi_signals.topRows(d.cols());
}

}  // namespace qiro::codec
