/*
 * Numerical helpers for ambisonics: factorial tables, associated Legendre functions, real
 * spherical harmonics in ACN order under SN3D, N3D or FuMa factors, Wigner small-d and rotation
 * matrices, ACN/FuMa channel reordering and distance gains. Every harmonic path reads its
 * per-channel factors from normalization_factors, which builds one table per (degree, scheme) and
 * keeps it for the process lifetime. fill_harmonics runs the Legendre recurrence once per |m| over
 * all degrees. The batch matrix path calls associated_legendre column by column instead. Rotation
 * and small-d matrices are memoised in bounded LRU caches keyed on the exact bits of the angles,
 * and callers receive copies.
 */
#include "core/qiro/codec/math_utils.h"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

namespace qiro::codec {

namespace {

constexpr double kPi = std::numbers::pi;
// Inputs up to this magnitude are accepted as rounding noise past +-1; evaluation then clamps x to
// +-kLegendreClip.
constexpr double kLegendreDomainLimit = 1.0000000001;
constexpr double kLegendreClip = 0.9999999999;

// Products n * (n - step) * ... in long double until the range overflows.
std::vector<long double> product_table(int step) {
  // Seeded with entries 0 and 1 so n - step is a valid index from n = 2; with step 2: 2 = 2x1, 3 =
  // 3x1, 8 = 4x2. The table ends at the first product long double cannot hold.
  std::vector<long double> table{1.0L, 1.0L};
  while (true) {
    const int n = static_cast<int>(table.size());
    const long double next = static_cast<long double>(n) * table[static_cast<std::size_t>(n - step)];
    if (!std::isfinite(next)) break;
    table.push_back(next);
  }
  return table;
}

const std::vector<long double>& factorial_table() {
  // Built once on first use; static local initialisation is thread-safe.
  static const std::vector<long double> table = product_table(1);
  return table;
}

const std::vector<long double>& double_factorial_table() {
  static const std::vector<long double> table = product_table(2);
  return table;
}

long double lookup(const std::vector<long double>& table, int n) {
  // Past the table the value is infinity rather than an error.
  if (static_cast<std::size_t>(n) < table.size()) return table[static_cast<std::size_t>(n)];
  return std::numeric_limits<long double>::infinity();
}

// P_l^am(x) for am >= 0 and a clipped x (no checks, no negative-m scaling).
double legendre_positive(int l, int am, double x) {
  // P_m^m is built as the product of -(2i-1)s, then P_{m+1}^m = x(2m+1)P_m^m, then the recurrence
  // climbs in l. Example l=2, am=0, x=0.5: 1, 0.5, (0.75 - 1)/2 = -0.125.
  double pmm = 1.0;
  const double s = std::sqrt((1.0 - x) * (1.0 + x));
  for (int i = 1; i <= am; ++i) pmm *= -(2.0 * i - 1.0) * s;
  if (l == am) return pmm;
  double pmm1 = x * (2.0 * am + 1.0) * pmm;
  if (l == am + 1) return pmm1;
  double pll = 0.0;
  for (int k = am + 2; k <= l; ++k) {
    pll = (x * (2.0 * k - 1.0) * pmm1 - (k + am - 1.0) * pmm) / (k - am);
    pmm = pmm1;
    pmm1 = pll;
  }
  return pll;
}

// (-1)^am (l - am)! / (l + am)!, the factor relating P_l^-m to P_l^m.
double negative_order_scale(int l, int am) {
  const double sign = (am % 2 == 0) ? 1.0 : -1.0;
  // Above 20, the product of 1/i over (l-am, l+am] replaces factorial_ratio. Example l=1, am=1:
  // -(0!/2!) = -0.5.
  if (l + am > 20) {
    double scale = 1.0;
    for (int i = l - am + 1; i <= l + am; ++i) scale *= 1.0 / i;
    return sign * scale;
  }
  return sign * factorial_ratio(l - am, l + am);
}

double legendre_checked_x(int l, int m, double x) {
  x = std::clamp(x, -kLegendreClip, kLegendreClip);
  const int am = std::abs(m);
  double value = legendre_positive(l, am, x);
  if (m < 0) {
    value *= negative_order_scale(l, am);
    // Only the negative-order scaling can make the value non-finite here, and that is reported as
    // PrecisionError.
    if (!std::isfinite(value)) {
      throw PrecisionError(fmt::format("Numerical overflow in Legendre calculation for l={}, m={}", l, m));
    }
  }
  return value;
}

[[noreturn]] void throw_x_out_of_range() {
  throw DomainError("Input x must be in range [-1, 1], got values outside this range");
}

void check_degree(int l) {
  if (l < 0) throw DomainError(fmt::format("Degree l must be non-negative, got {}", l));
}

std::size_t channel_count(int degree) {
  // long long keeps (degree+1)^2 from overflowing int; degree -1 gives 0 channels.
  const long long side = static_cast<long long>(degree) + 1;
  return static_cast<std::size_t>(side * side);
}

std::size_t acn(int l, int m) {
  // ACN index l^2 + l + m, e.g. (1,-1) -> 1 and (2,2) -> 8.
  const int index = l * l + l + m;
  return static_cast<std::size_t>(index);
}

// A bounded least-recently-used memo, safe for concurrent callers.
template <class Key, class Value>
class LruMemo {
 public:
  // The list holds entries most recent first; the map points at list nodes, which stay valid when
  // spliced.
  explicit LruMemo(std::size_t capacity) : capacity_(capacity) {}

  template <class Make>
  Value get_or_make(const Key& key, Make make) {
    {
      std::lock_guard lock(mutex_);
      if (auto hit = index_.find(key); hit != index_.end()) {
        // A hit is moved to the front, making it the last to be evicted.
        order_.splice(order_.begin(), order_, hit->second);
        return hit->second->second;
      }
    }
    Value value = make();  // computed outside the lock; a racing duplicate is harmless
    std::lock_guard lock(mutex_);
    // If another thread stored the key while make() ran, its entry stays and this call returns its
    // own equal result.
    if (index_.find(key) == index_.end()) {
      order_.emplace_front(key, value);
      index_.emplace(key, order_.begin());
      // At most capacity_ entries remain; the least recently used one is dropped.
      if (order_.size() > capacity_) {
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
    return value;
  }

 private:
  using Entry = std::pair<Key, Value>;
  std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::map<Key, typename std::list<Entry>::iterator> index_;
};

// Angles are keyed by their bit patterns, so every distinct double (and NaN) is its own key.
std::uint64_t angle_key(double angle) { return std::bit_cast<std::uint64_t>(angle); }

double normalization_factor(int l, int am, AmbisonicNormalization normalization) {
  const double two_l_plus_one = 2.0 * l + 1.0;
  switch (normalization) {
    case AmbisonicNormalization::SN3D:
      // m = 0 uses sqrt((2l+1)/4pi); m != 0 adds (l-|m|)!/(l+|m|)! over 2pi. Example SN3D l=1,
      // |m|=1: sqrt(3/(2pi) x 1/2), about 0.4886, before fill_harmonics applies sqrt 2.
      if (am == 0) return std::sqrt(two_l_plus_one / (4 * kPi));
      return std::sqrt(two_l_plus_one / (2 * kPi) * factorial_ratio(l - am, l + am));
    case AmbisonicNormalization::N3D:
      if (am == 0) return std::sqrt(two_l_plus_one / (4 * kPi));
      return std::sqrt(two_l_plus_one * factorial_ratio(l - am, l + am) / (4 * kPi));
    case AmbisonicNormalization::FUMA:
      // FuMa fixes degree 0 at 1/sqrt 2 and every degree-1 channel at 1.
      if (l == 0) return 1.0 / std::sqrt(2.0);
      if (l == 1) return 1.0;
      if (am == 0) return std::sqrt(two_l_plus_one / (2 * kPi));
      return std::sqrt(two_l_plus_one / (2 * kPi) * factorial_ratio(l - am, l + am));
  }
  // Reached only for an enum value outside the three cases.
  throw std::invalid_argument(fmt::format("Unsupported normalization: {}", static_cast<int>(normalization)));
}

// Fills `out` (size (max_degree+1)^2) with the harmonics at one direction.
// The cosines, sines and Legendre values are each computed once per call.
void fill_harmonics(int max_degree, double theta, double phi, const double* factors, double* out) noexcept {
  if (max_degree < 0) return;
  // phi enters only as cos(phi), so it plays the polar angle, and theta is the azimuth.
  const double x = std::clamp(std::cos(phi), -kLegendreClip, kLegendreClip);
  const double sqrt2 = std::sqrt(2.0);
  for (int am = 0; am <= max_degree; ++am) {
    const double cos_m = std::cos(am * theta);
    const double sin_m = std::sin(am * theta);
    // The Legendre recurrence over l for this |m|: the same operations as
    // associated_legendre(l, am, x) performs for each l separately.
    double pmm = 1.0;
    const double s = std::sqrt((1.0 - x) * (1.0 + x));
    for (int i = 1; i <= am; ++i) pmm *= -(2.0 * i - 1.0) * s;
    double p_two_below = 0.0;  // P_{l-2}
    double p_one_below = 0.0;  // P_{l-1}
    // l starts at am because P_l^m vanishes below |m|; each am fills slot m = 0 once or slots
    // +-am, so every ACN slot up to (max_degree+1)^2 is written exactly once.
    for (int l = am; l <= max_degree; ++l) {
      double p;
      if (l == am) {
        p = pmm;
      } else if (l == am + 1) {
        p = x * (2.0 * am + 1.0) * pmm;
      } else {
        p = (x * (2.0 * l - 1.0) * p_one_below - (l + am - 1.0) * p_two_below) / (l - am);
      }
      p_two_below = p_one_below;
      p_one_below = p;
      if (am == 0) {
        out[acn(l, 0)] = factors[acn(l, 0)] * p;
      } else {
        // Positive m takes cos(m theta), negative m takes sin(m theta); both use the
        // positive-order Legendre value.
        out[acn(l, am)] = factors[acn(l, am)] * sqrt2 * p * cos_m;
        out[acn(l, -am)] = factors[acn(l, -am)] * sqrt2 * p * sin_m;
      }
    }
  }
}

void check_same_length(std::span<const double> thetas, std::span<const double> phis) {
  if (thetas.size() != phis.size()) throw std::invalid_argument("thetas and phis must have the same length");
}

void check_complete_order(Eigen::Index n_channels) {
  // Example: 9 rounds to root 3 and passes; 8 also rounds to 3 but 9 != 8 throws; 0 passes.
  const auto root = static_cast<Eigen::Index>(std::llround(std::sqrt(static_cast<double>(n_channels))));
  if (root * root != n_channels) {
    throw std::invalid_argument(
        fmt::format("Number of channels {} does not correspond to a complete ambisonic order", n_channels));
  }
}

}  // namespace

long double factorial(int n) {
  if (n < 0) throw DomainError("Factorial not defined for negative numbers");
  return lookup(factorial_table(), n);
}

long double double_factorial(int n) {
  if (n < 0) throw DomainError("Double factorial not defined for negative numbers");
  return lookup(double_factorial_table(), n);
}

double factorial_ratio(int a, int b) {
  if (a < 0 || b < 0) throw DomainError("Factorial not defined for negative numbers");
  // Up to 22! both are exact doubles, so one division rounds correctly.
  if (a <= 22 && b <= 22) return static_cast<double>(factorial(a)) / static_cast<double>(factorial(b));
  long double ratio = 1.0L;
  if (a > b) {
    for (int i = b + 1; i <= a; ++i) ratio *= i;
  } else {
    for (int i = a + 1; i <= b; ++i) ratio /= i;
  }
  return static_cast<double>(ratio);
}

double associated_legendre(int l, int m, double x) {
  check_degree(l);
  // These early returns precede the x check, so (0,0) returns 1 for any x.
  if (std::abs(m) > l) return 0.0;
  if (l == 0 && m == 0) return 1.0;
  // Written negated so NaN is rejected too.
  if (!(std::fabs(x) <= kLegendreDomainLimit)) throw_x_out_of_range();
  return legendre_checked_x(l, m, x);
}

Eigen::ArrayXd associated_legendre(int l, int m, const Eigen::ArrayXd& x) {
  check_degree(l);
  if (std::abs(m) > l) return Eigen::ArrayXd::Zero(x.size());
  if (l == 0 && m == 0) return Eigen::ArrayXd::Ones(x.size());
  // The whole array is checked before any value is computed.
  for (double v : x) {
    if (!(std::fabs(v) <= kLegendreDomainLimit)) throw_x_out_of_range();
  }
  Eigen::ArrayXd out(x.size());
  for (Eigen::Index i = 0; i < x.size(); ++i) out[i] = legendre_checked_x(l, m, x[i]);
  return out;
}

const std::vector<double>& normalization_factors(int max_degree, AmbisonicNormalization normalization) {
  // Tables are held by unique_ptr so the returned reference survives map growth; they are never
  // evicted, and the lock is held while a table is built.
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::unique_ptr<const std::vector<double>>> tables;
  const std::pair<int, int> key{max_degree, static_cast<int>(normalization)};
  std::lock_guard lock(mutex);
  auto& slot = tables[key];
  if (!slot) {
    // A negative degree yields an empty table.
    std::vector<double> factors(max_degree < 0 ? 0 : channel_count(max_degree));
    for (int l = 0; l <= max_degree; ++l) {
      for (int m = -l; m <= l; ++m) factors[acn(l, m)] = normalization_factor(l, std::abs(m), normalization);
    }
    // An unsupported scheme with max_degree < 0 must fail as well.
    if (max_degree < 0) (void)normalization_factor(0, 0, normalization);
    slot = std::make_unique<const std::vector<double>>(std::move(factors));
  }
  return *slot;
}

Eigen::VectorXd compute_all_spherical_harmonics(int max_degree, double theta, double phi,
                                                AmbisonicNormalization normalization) {
  const auto& factors = normalization_factors(max_degree, normalization);
  // With a negative degree the vector is empty and fill_harmonics writes nothing.
  Eigen::VectorXd out = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(channel_count(max_degree)));
  fill_harmonics(max_degree, theta, phi, factors.data(), out.data());
  return out;
}

FixedHarmonics::FixedHarmonics(int order, AmbisonicNormalization normalization) : order_(order) {
  // The order is range-checked before the lookup; evaluate then uses only the copied factors, with
  // no lock.
  if (order < 0 || order > kMaxOrder) throw std::invalid_argument(fmt::format("Unsupported order: {}", order));
  const std::vector<double>& factors = normalization_factors(order, normalization);
  std::copy(factors.begin(), factors.end(), factors_.begin());
}

void FixedHarmonics::evaluate(double theta, double phi, double* out) const noexcept {
  fill_harmonics(order_, theta, phi, factors_.data(), out);
}

double real_spherical_harmonic(int l, int m, double theta, double phi, AmbisonicNormalization normalization) {
  if (l < 0) throw std::invalid_argument("Degree l must be non-negative");
  if (std::abs(m) > l) throw std::invalid_argument("Order m must satisfy -l <= m <= l");
  // All (l+1)^2 harmonics up to degree l are computed for this single value.
  return compute_all_spherical_harmonics(l, theta, phi, normalization)[static_cast<Eigen::Index>(acn(l, m))];
}

Eigen::MatrixXd spherical_harmonic_matrix(int degree, std::span<const double> thetas, std::span<const double> phis,
                                          AmbisonicNormalization normalization) {
  check_same_length(thetas, phis);
  const auto n_dirs = static_cast<Eigen::Index>(thetas.size());
  const auto n_ch = static_cast<Eigen::Index>(channel_count(degree));
  // One row per direction, one column per ACN channel.
  Eigen::MatrixXd out(n_dirs, n_ch);
  for (Eigen::Index i = 0; i < n_dirs; ++i) {
    out.row(i) = compute_all_spherical_harmonics(degree, thetas[static_cast<std::size_t>(i)],
                                                 phis[static_cast<std::size_t>(i)], normalization)
                     .transpose();
  }
  return out;
}

Eigen::MatrixXd spherical_harmonic_matrix_batch(int degree, std::span<const double> thetas,
                                                std::span<const double> phis, AmbisonicNormalization normalization) {
  check_same_length(thetas, phis);
  const auto& factors = normalization_factors(degree, normalization);
  const auto n_dirs = static_cast<Eigen::Index>(thetas.size());
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n_dirs, static_cast<Eigen::Index>(channel_count(degree)));
  if (degree < 0) return out;
  // std::cos/std::sin per element (not Eigen's vectorised forms) so that the
  // numbers equal those of compute_all_spherical_harmonics bit for bit.
  const Eigen::Map<const Eigen::ArrayXd> theta(thetas.data(), n_dirs);
  const Eigen::ArrayXd x =
      Eigen::Map<const Eigen::ArrayXd>(phis.data(), n_dirs).unaryExpr([](double v) { return std::cos(v); });
  const double sqrt2 = std::sqrt(2.0);
  for (int l = 0; l <= degree; ++l) {
    for (int m = -l; m <= l; ++m) {
      const int am = std::abs(m);
      const Eigen::ArrayXd p = associated_legendre(l, am, x);
      auto column = out.col(static_cast<Eigen::Index>(acn(l, m))).array();
      const double factor = factors[acn(l, m)];
      if (m == 0) {
        column = factor * p;
      } else if (m > 0) {
        // Same cos/sin split by sign of m as fill_harmonics.
        column = factor * sqrt2 * p * theta.unaryExpr([am](double t) { return std::cos(am * t); });
      } else {
        column = factor * sqrt2 * p * theta.unaryExpr([am](double t) { return std::sin(am * t); });
      }
    }
  }
  return out;
}

Eigen::MatrixXd wigner_small_d(int l, double beta) {
  // Up to 512 matrices keyed by l and beta's bits; *made copies the shared matrix, so callers may
  // modify their result.
  static LruMemo<std::pair<int, std::uint64_t>, std::shared_ptr<const Eigen::MatrixXd>> memo(512);
  const auto made = memo.get_or_make({l, angle_key(beta)}, [&] {
    const Eigen::Index side = 2 * l + 1;
    auto d = std::make_shared<Eigen::MatrixXd>(Eigen::MatrixXd::Zero(side, side));
    const double c = std::cos(beta / 2);
    const double s = std::sin(beta / 2);
    for (int m = -l; m <= l; ++m) {
      for (int n = -l; n <= l; ++n) {
        // The sum's j range keeps every factorial argument non-negative. Example l=1, m=n=0: j=0
        // adds c^2, j=1 subtracts s^2, giving cos beta.
        const long double root = std::sqrt(factorial(l + m) * factorial(l - m) * factorial(l + n) * factorial(l - n));
        double sum = 0.0;
        for (int j = std::max(0, n - m); j <= std::min(l + n, l - m); ++j) {
          const double sign = ((j + m - n) % 2 == 0) ? 1.0 : -1.0;
          const long double denominator =
              factorial(j) * factorial(l + n - j) * factorial(l - m - j) * factorial(j + m - n);
          const double coefficient = static_cast<double>(root / denominator);
          sum += sign * coefficient * std::pow(c, 2 * l + n - m - 2 * j) * std::pow(s, m - n + 2 * j);
        }
        (*d)(m + l, n + l) = sum;
      }
    }
    return std::shared_ptr<const Eigen::MatrixXd>(std::move(d));
  });
  return *made;
}

Eigen::MatrixXd sh_rotation_matrix(int degree, double alpha, double beta, double gamma) {
  using Key = std::tuple<int, std::uint64_t, std::uint64_t, std::uint64_t>;
  static LruMemo<Key, std::shared_ptr<const Eigen::MatrixXd>> memo(256);
  const auto made = memo.get_or_make(Key{degree, angle_key(alpha), angle_key(beta), angle_key(gamma)}, [&] {
    const auto side = static_cast<Eigen::Index>(channel_count(degree));
    auto r = std::make_shared<Eigen::MatrixXd>(Eigen::MatrixXd::Zero(side, side));
    // The degree-0 block is 1; side is 0 for a negative degree, leaving an empty matrix.
    if (side > 0) (*r)(0, 0) = 1.0;
    for (int l = 1; l <= degree; ++l) {
      const Eigen::MatrixXd d = wigner_small_d(l, beta);
      for (int m = -l; m <= l; ++m) {
        for (int n = -l; n <= l; ++n) {
          (*r)(static_cast<Eigen::Index>(acn(l, m)), static_cast<Eigen::Index>(acn(l, n))) =
              d(m + l, n + l) * std::cos(m * alpha + n * gamma);
        }
      }
    }
    return std::shared_ptr<const Eigen::MatrixXd>(std::move(r));
  });
  return *made;
}

AmbisonicSignal convert_acn_to_fuma(const AmbisonicSignal& signals) {
  check_complete_order(signals.rows());
  // FuMa channel <- ACN channel.
  static constexpr std::pair<int, int> kPairs[] = {{0, 0}, {1, 3}, {2, 1}, {3, 2}, {4, 6},
                                                   {5, 8}, {6, 4}, {7, 5}, {8, 7}};
  AmbisonicSignal out = AmbisonicSignal::Zero(signals.rows(), signals.cols());
  for (const auto& [fuma, acn_channel] : kPairs) {
    if (fuma < 16 && acn_channel < signals.rows() && fuma < out.rows()) out.row(fuma) = signals.row(acn_channel);
  }
  return out;
}

AmbisonicSignal convert_fuma_to_acn(const AmbisonicSignal& signals) {
  const Eigen::Index n = signals.rows();
  // Only 1, 4, 9 or 16 channels are accepted.
  if (n != 1 && n != 4 && n != 9 && n != 16) {
    throw std::invalid_argument(fmt::format("Number of channels {} does not correspond to a standard FuMa layout", n));
  }
  // ACN channel <- FuMa channel.
  static constexpr std::pair<int, int> kPairs[] = {{0, 0}, {1, 2}, {2, 3}, {3, 1}, {4, 6},
                                                   {5, 7}, {6, 4}, {7, 8}, {8, 5}};
  AmbisonicSignal out = AmbisonicSignal::Zero(n, signals.cols());
  for (const auto& [acn_channel, fuma] : kPairs) {
    if (fuma < n && acn_channel < n) out.row(acn_channel) = signals.row(fuma);
  }
  return out;
}

double enhanced_distance_attenuation(double distance, std::optional<double> /*frequency*/, double near_field_radius) {
  distance = std::fabs(distance);
  // Inside the radius the gain ramps linearly from 1 + 1/r at distance 0 down to 1/r at the
  // radius, meeting 1/d there; frequency is unused.
  if (distance >= near_field_radius) return 1.0 / distance;
  return 1.0 - distance / near_field_radius + 1.0 / near_field_radius;
}

double enhanced_distance_model_with_air_absorption(double distance, double frequency, double /*temperature*/,
                                                   double /*humidity*/) {
  const double gain = enhanced_distance_attenuation(distance);
  // Above 1 kHz a further loss applies. Example: 4000 Hz gives alpha 0.2, and 1000 m of distance
  // multiplies by 10^(-0.01), about 0.977. Temperature and humidity are unused.
  if (frequency <= 1000.0) return gain;
  const double alpha = 0.1 * std::sqrt(frequency / 1000.0);
  return gain * std::pow(10.0, -alpha * std::fabs(distance) / 1000.0 / 20.0);
}

}  // namespace qiro::codec
