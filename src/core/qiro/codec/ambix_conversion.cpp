/*
 * Computes, for each ACN channel, the real factor that turns a codec-normalised ambisonic channel
 * into its AmbiX channel. ambix_sn3d_factor gives the AmbiX gain. ambix_channel_factors divides
 * that gain by the codec's own factor times k_m, then applies the channel's sign.
 */
#include "core/qiro/codec/ambix_conversion.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/qiro/codec/math_utils.h"

namespace qiro::codec {

double ambix_sn3d_factor(int l, int m) {
  const int am = std::abs(m);
  const double weight = m == 0 ? 1.0 : 2.0;
  return std::sqrt(weight * factorial_ratio(l - am, l + am));
}

std::vector<double> ambix_channel_factors(int order, AmbisonicNormalization normalization) {
  if (order < 0) throw std::invalid_argument("Ambisonic order must be non-negative");
  const std::vector<double>& codec_factors = normalization_factors(order, normalization);
  std::vector<double> factors;
  const auto side = static_cast<std::size_t>(order) + 1;
  factors.reserve(side * side);
  for (int l = 0; l <= order; ++l) {
    for (int m = -l; m <= l; ++m) {
      const int am = std::abs(m);
      const int acn = l * l + l + m;
      const double codec_scale = codec_factors[static_cast<std::size_t>(acn)] * (m == 0 ? 1.0 : std::sqrt(2.0));
      // m = 1 gives exponent 1 and sign -1, while m = -1 gives exponent 2 and sign +1, which
      // matches X * -1.4472 and Y * 1.4472 in the header's first-order example.
      const int sign_exponent = m >= 0 ? am : am + 1;
      const double sign = sign_exponent % 2 == 0 ? 1.0 : -1.0;
      factors.push_back(sign * ambix_sn3d_factor(l, m) / codec_scale);
    }
  }
  return factors;
}

}  // namespace qiro::codec
