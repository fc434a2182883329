#include "core/qiro/codec/sound_field_rotation.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

#include <fmt/format.h>

namespace qiro::codec {
namespace {

// The blocks are built in a "plain" basis first: the orthonormal real
// harmonics without the Condon-Shortley phase, in a harmonic frame whose
// polar axis is our +y and whose azimuth runs from +z toward +x. Its
// degree-1 harmonics m = -1, 0, 1 are proportional to our x, y and z.
//
// In that frame our yaw is a turn about the polar axis, which only mixes
// each (m, -m) pair; our pitch by p is a turn about the frame's second axis
// (our x) by -p; our roll is a turn about the frame's first axis (our z),
// the same turn about our x between two quarter turns about the polar axis.

using Complex = std::complex<double>;

// Wigner small-d matrices d^l(beta), rows m and columns n from -l to l, for
// every degree up to max_degree, handed to `use(l, d)` in increasing l. They
// come from the recursion of T. Risbo, "Fourier transform summation of
// Legendre series and D-functions", J. Geodesy 70 (1996) 383: the matrix of
// spin J/2 is the symmetric tensor power of the spin-1/2 matrix, so each
// half-step combines four entries of the previous matrix with weights whose
// squares sum to one. Each step is an isometry applied to the previous
// result, so rounding errors add up instead of multiplying: the matrices
// stay orthogonal to about 1e-14 at degree 254 (the factorial sum is off by
// 4 at degree 60).
template <class Use>
void for_each_small_d(int max_degree, double beta, Use use) {
  const double p = std::cos(beta / 2);
  const double q = std::sin(beta / 2);
  const int top = 2 * max_degree;
  std::vector<double> root(static_cast<std::size_t>(top) + 1);
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = std::sqrt(static_cast<double>(i));
  Eigen::MatrixXd previous = Eigen::MatrixXd::Ones(1, 1);
  Eigen::MatrixXd current;
  use(0, previous);
  for (int J = 1; J <= top; ++J) {
    current.resize(J + 1, J + 1);
    for (int k = 0; k <= J; ++k) {
      for (int kk = 0; kk <= J; ++kk) {
        double sum = 0.0;  // index k counts the spin-up factors: m = k - J/2
        if (k > 0 && kk > 0) sum += root[k] * root[kk] * p * previous(k - 1, kk - 1);
        if (k > 0 && kk < J) sum -= root[k] * root[J - kk] * q * previous(k - 1, kk);
        if (k < J && kk > 0) sum += root[J - k] * root[kk] * q * previous(k, kk - 1);
        if (k < J && kk < J) sum += root[J - k] * root[J - kk] * p * previous(k, kk);
        current(k, kk) = sum / J;
      }
    }
    std::swap(previous, current);
    if (J % 2 == 0) use(J / 2, previous);
  }
}

// Row m of the change from complex to plain real harmonics, times sqrt 2 for
// m != 0 so that every entry is exact: entries at complex orders m and -m.
struct PlainRow {
  Complex at_plus;   // at complex order |m|
  Complex at_minus;  // at complex order -|m|
};

PlainRow plain_row(int m) {
  const double sign = (std::abs(m) % 2 == 0) ? 1.0 : -1.0;
  if (m > 0) return {sign, 1.0};
  return {Complex(0.0, -sign), Complex(0.0, 1.0)};
}

// The plain block of a turn about the frame's second axis: C d C^H for the
// (sparse, unitary) complex-to-real change C, real by construction.
Eigen::MatrixXd plain_block_about_second_axis(int l, const Eigen::MatrixXd& d) {
  const auto at = [&](int m, int n) { return d(m + l, n + l); };
  Eigen::MatrixXd block(2 * l + 1, 2 * l + 1);
  for (int m = -l; m <= l; ++m) {
    for (int n = -l; n <= l; ++n) {
      const int am = std::abs(m), an = std::abs(n);
      double value;
      if (m == 0 && n == 0) {
        value = at(0, 0);
      } else if (m == 0) {
        const PlainRow c = plain_row(n);
        value =
            std::numbers::sqrt2 / 2 * (at(0, an) * std::conj(c.at_plus) + at(0, -an) * std::conj(c.at_minus)).real();
      } else if (n == 0) {
        const PlainRow r = plain_row(m);
        value = std::numbers::sqrt2 / 2 * (r.at_plus * at(am, 0) + r.at_minus * at(-am, 0)).real();
      } else {
        const PlainRow r = plain_row(m), c = plain_row(n);
        const Complex sum = r.at_plus * (at(am, an) * std::conj(c.at_plus) + at(am, -an) * std::conj(c.at_minus)) +
                            r.at_minus * (at(-am, an) * std::conj(c.at_plus) + at(-am, -an) * std::conj(c.at_minus));
        value = 0.5 * sum.real();
      }
      block(m + l, n + l) = value;
    }
  }
  return block;
}

// cos(m a) and sin(m a) for m = 0..l; exact for quarter turns.
struct PolarTurn {
  std::vector<double> cos_m, sin_m;
};

PolarTurn polar_turn(int l, double angle) {
  PolarTurn turn{std::vector<double>(static_cast<std::size_t>(l) + 1),
                 std::vector<double>(static_cast<std::size_t>(l) + 1)};
  for (int m = 0; m <= l; ++m) {
    turn.cos_m[static_cast<std::size_t>(m)] = std::cos(m * angle);
    turn.sin_m[static_cast<std::size_t>(m)] = std::sin(m * angle);
  }
  return turn;
}

PolarTurn quarter_turn(int l, int direction) {
  static constexpr double kCos[] = {1, 0, -1, 0};
  static constexpr double kSin[] = {0, 1, 0, -1};
  PolarTurn turn{std::vector<double>(static_cast<std::size_t>(l) + 1),
                 std::vector<double>(static_cast<std::size_t>(l) + 1)};
  for (int m = 0; m <= l; ++m) {
    turn.cos_m[static_cast<std::size_t>(m)] = kCos[m % 4];
    turn.sin_m[static_cast<std::size_t>(m)] = direction * kSin[m % 4];
  }
  return turn;
}

// block = Z * block, with Z the plain block of a turn about the polar axis:
// the pair (m, -m) turns as (cos, -sin; sin, cos) of m times the angle.
void turn_rows(Eigen::MatrixXd& block, int l, const PolarTurn& turn) {
  for (int m = 1; m <= l; ++m) {
    const double c = turn.cos_m[static_cast<std::size_t>(m)], s = turn.sin_m[static_cast<std::size_t>(m)];
    const Eigen::RowVectorXd plus = block.row(l + m), minus = block.row(l - m);
    block.row(l + m) = c * plus - s * minus;
    block.row(l - m) = s * plus + c * minus;
  }
}

// block = block * Z.
void turn_columns(Eigen::MatrixXd& block, int l, const PolarTurn& turn) {
  for (int m = 1; m <= l; ++m) {
    const double c = turn.cos_m[static_cast<std::size_t>(m)], s = turn.sin_m[static_cast<std::size_t>(m)];
    const Eigen::VectorXd plus = block.col(l + m), minus = block.col(l - m);
    block.col(l + m) = c * plus + s * minus;
    block.col(l - m) = -s * plus + c * minus;
  }
}

// Every scheme's harmonic (l, m) is the plain one times the Condon-Shortley
// sign (-1)^m times a positive scale. Only ratios within one degree matter,
// so a scale shared by a whole degree is left out: what remains is sqrt 2 on
// m != 0 for SN3D at every degree and for FUMA at degree 1 (whose m = 0 and
// m != 0 factors are both 1.0).
double relative_scale(int l, int m, AmbisonicNormalization normalization) {
  switch (normalization) {
    case AmbisonicNormalization::N3D:
      return 1.0;
    case AmbisonicNormalization::SN3D:
      return m != 0 ? std::numbers::sqrt2 : 1.0;
    case AmbisonicNormalization::FUMA:
      return l == 1 && m != 0 ? std::numbers::sqrt2 : 1.0;
  }
  throw std::invalid_argument(fmt::format("Unsupported normalization: {}", static_cast<int>(normalization)));
}

// Turns a plain block into the block of the scheme: E B E^-1 with E the
// diagonal of signs and scales.
void to_scheme(Eigen::MatrixXd& block, int l, AmbisonicNormalization normalization) {
  for (int m = -l; m <= l; ++m) {
    const double row_factor = ((m % 2 == 0) ? 1.0 : -1.0) * relative_scale(l, m, normalization);
    for (int n = -l; n <= l; ++n) {
      const double column_factor = ((n % 2 == 0) ? 1.0 : -1.0) * relative_scale(l, n, normalization);
      // One ratio, so that equal factors give exactly 1 and zero angles the identity exactly.
      block(m + l, n + l) *= row_factor / column_factor;
    }
  }
}

}  // namespace

Eigen::Matrix3d direction_rotation(double yaw, double pitch, double roll) {
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  const double cp = std::cos(pitch), sp = std::sin(pitch);
  const double cr = std::cos(roll), sr = std::sin(roll);
  Eigen::Matrix3d yaw_matrix;  // +z toward +x
  yaw_matrix << cy, 0, sy, 0, 1, 0, -sy, 0, cy;
  Eigen::Matrix3d pitch_matrix;  // +z toward +y
  pitch_matrix << 1, 0, 0, 0, cp, sp, 0, -sp, cp;
  Eigen::Matrix3d roll_matrix;  // +x toward +y
  roll_matrix << cr, -sr, 0, sr, cr, 0, 0, 0, 1;
  return yaw_matrix * pitch_matrix * roll_matrix;
}

SoundFieldRotation::SoundFieldRotation(int order, double yaw, double pitch, double roll,
                                       AmbisonicNormalization normalization) {
  if (order < 0) throw std::invalid_argument(fmt::format("Ambisonic order must be non-negative, got {}", order));
  (void)relative_scale(0, 0, normalization);  // an unsupported scheme fails at every order
  const auto side = [](int l) { return static_cast<Eigen::Index>(2 * l + 1); };
  blocks_.reserve(static_cast<std::size_t>(order) + 1);
  for (int l = 0; l <= order; ++l) blocks_.push_back(Eigen::MatrixXd::Identity(side(l), side(l)));

  // A zero angle is left out, so that zero angles give the identity exactly.
  if (roll != 0.0) {
    for_each_small_d(order, roll, [&](int l, const Eigen::MatrixXd& d) {
      Eigen::MatrixXd turned = plain_block_about_second_axis(l, d);
      turn_rows(turned, l, quarter_turn(l, -1));
      turn_columns(turned, l, quarter_turn(l, 1));
      blocks_[static_cast<std::size_t>(l)] = std::move(turned);
    });
  }
  if (pitch != 0.0) {
    for_each_small_d(order, -pitch, [&](int l, const Eigen::MatrixXd& d) {
      Eigen::MatrixXd& block = blocks_[static_cast<std::size_t>(l)];
      const Eigen::MatrixXd pitched = plain_block_about_second_axis(l, d);
      block = roll != 0.0 ? Eigen::MatrixXd(pitched * block) : pitched;
    });
  }
  for (int l = 0; l <= order; ++l) {
    Eigen::MatrixXd& block = blocks_[static_cast<std::size_t>(l)];
    if (yaw != 0.0) turn_rows(block, l, polar_turn(l, yaw));
    to_scheme(block, l, normalization);
  }
}

Eigen::MatrixXd SoundFieldRotation::matrix() const {
  const Eigen::Index side = channels();
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(side, side);
  for (int l = 0; l <= order(); ++l) out.block(l * l, l * l, 2 * l + 1, 2 * l + 1) = block(l);
  return out;
}

void SoundFieldRotation::apply(const Eigen::Ref<const AmbisonicSignal>& input,
                               Eigen::Ref<AmbisonicSignal> output) const {
  for (int l = 0; l <= order(); ++l) {
    output.middleRows(l * l, 2 * l + 1).noalias() = block(l) * input.middleRows(l * l, 2 * l + 1);
  }
}

}  // namespace qiro::codec
