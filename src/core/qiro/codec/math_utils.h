#pragma once
// Spherical-harmonic mathematics of the codec.
//
// Conventions (they fix the contents of every exported file):
//  - theta is the azimuth (from +z toward +x); phi is the polar angle from the
//    up axis +y (0 up, pi/2 on the horizon). Callers holding an elevation e
//    pass phi = pi/2 - e. The Legendre argument is cos(phi).
//  - Channels are in ACN order: index l*l + l + m.
//  - Associated Legendre functions include the Condon-Shortley phase (-1)^m.
//  - Real harmonics: m = 0: N(l,0) P_l^0; m > 0: N(l,m) sqrt2 P_l^m cos(m theta);
//    m < 0: N(l,m) sqrt2 P_l^|m| sin(|m| theta).
//  - The normalisation factors are the codec's own (SN3D's omnidirectional
//    factor is 1/sqrt(4 pi), not 1); see normalization_factors().
//
// Every memoised table (factorials, normalisation factors, Wigner small-d and
// rotation matrices) is shared by all threads and safe to read concurrently.

#include <array>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/qiro/codec/exceptions.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

using DomainError = MathError::DomainError;
using PrecisionError = MathError::PrecisionError;

// n! and n!! as long double: exact through 25! and 33!! (the 64-bit
// mantissa), nearest representable value above that, infinity beyond the
// long double range (n > 1754). n < 0 throws DomainError. Memoised.
long double factorial(int n);
long double double_factorial(int n);

// a! / b! for 0 <= a, b, computed without overflowing intermediates.
double factorial_ratio(int a, int b);

// P_l^m(x) with the Condon-Shortley phase. |m| > l gives 0 and (l, m) = (0, 0)
// gives 1 before x is checked; |x| > 1.0000000001 throws DomainError; x is
// then clipped to +-0.9999999999.
double associated_legendre(int l, int m, double x);
Eigen::ArrayXd associated_legendre(int l, int m, const Eigen::ArrayXd& x);

// N(l, m) for every (l, m) up to max_degree, indexed by ACN channel.
// Computed once per (max_degree, scheme). A value outside the enumeration
// throws std::invalid_argument "Unsupported normalization: {value}".
const std::vector<double>& normalization_factors(int max_degree, AmbisonicNormalization normalization);

// Every real harmonic of degrees 0..max_degree at one direction, ACN order.
Eigen::VectorXd compute_all_spherical_harmonics(int max_degree, double theta, double phi,
                                                AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

// compute_all_spherical_harmonics for real-time callers: the normalisation
// factors of one order (up to kMaxOrder) are copied in at construction, and
// evaluate() allocates nothing, locks nothing and logs nothing, giving the
// same numbers bit for bit.
class FixedHarmonics {
 public:
  static constexpr int kMaxOrder = 7;
  static constexpr int kMaxChannels = (kMaxOrder + 1) * (kMaxOrder + 1);

  // Throws std::invalid_argument for an order outside 0..kMaxOrder or an
  // unsupported normalisation.
  FixedHarmonics(int order, AmbisonicNormalization normalization);

  int order() const { return order_; }
  int channels() const { return (order_ + 1) * (order_ + 1); }
  // Writes channels() harmonics (ACN order) at (theta, phi) into `out`.
  void evaluate(double theta, double phi, double* out) const noexcept;

 private:
  int order_;
  std::array<double, kMaxChannels> factors_{};
};

// One real harmonic. Throws std::invalid_argument "Degree l must be
// non-negative" or "Order m must satisfy -l <= m <= l".
double real_spherical_harmonic(int l, int m, double theta, double phi,
                               AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

// Directions x (degree + 1)^2 harmonic matrices; the batch form fills it
// column by column and gives the same numbers. Throws std::invalid_argument
// when thetas and phis differ in length.
Eigen::MatrixXd spherical_harmonic_matrix(int degree, std::span<const double> thetas, std::span<const double> phis,
                                          AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);
Eigen::MatrixXd spherical_harmonic_matrix_batch(int degree, std::span<const double> thetas,
                                                std::span<const double> phis,
                                                AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

// Wigner small-d matrix of degree l at beta, rows m and columns n from -l to l,
// from the factorial sum. Rounding in the sum's cancelling terms grows with
// the degree (worst near beta = pi/2): entries hold to about 1e-11 up to
// degree 20 and 1e-8 up to degree 30; at degree 40 the error reaches 5e-6
// and it grows fast beyond. Memoised.
Eigen::MatrixXd wigner_small_d(int l, double beta);

// Block-diagonal matrix of side (degree + 1)^2 for angles alpha, beta and
// gamma: entry (l,m),(l,n) is d^l_mn(beta) cos(m alpha + n gamma). No change
// of basis between complex and real harmonics is applied, so this is NOT a
// rotation of the real-harmonic sound field (a yaw of a scales ACN 1 and 3 by
// cos a); rotate signals with SoundFieldRotation (sound_field_rotation.h).
// Holds to the degrees wigner_small_d holds to. Memoised (least recently used
// entries are dropped beyond a bound).
Eigen::MatrixXd sh_rotation_matrix(int degree, double alpha, double beta, double gamma);

// Channel reordering without gains. Throws std::invalid_argument "Number of
// channels {n} does not correspond to a complete ambisonic order" /
// "... to a standard FuMa layout".
AmbisonicSignal convert_acn_to_fuma(const AmbisonicSignal& signals);
AmbisonicSignal convert_fuma_to_acn(const AmbisonicSignal& signals);

// Distance gain: 1/d from the near-field radius on, 1 - d/r + 1/r inside it
// (2.0 at the listener for r = 1). A distance is taken as a magnitude: a
// negative one (a point on the opposite side at |d|) gets the gain of |d|,
// never more than the 2.0 at the listener. The frequency is ignored.
double enhanced_distance_attenuation(double distance, std::optional<double> frequency = std::nullopt,
                                     double near_field_radius = 1.0);

// The distance gain (radius 1) times an air-absorption factor above 1 kHz;
// temperature and humidity are ignored.
double enhanced_distance_model_with_air_absorption(double distance, double frequency, double temperature = 20.0,
                                                   double humidity = 50.0);

}  // namespace qiro::codec
