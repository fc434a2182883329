/*
 * Produces standard-normal deviates in pairs by the polar method: next draws signed uniform pairs
 * until one lies strictly inside the unit circle, returns one deviate and keeps the other for the
 * following call.
 */
#include "core/qiro/codec/noise.h"

#include <cmath>

namespace qiro::codec {

double NormalNoise::uniform_signed() {
  constexpr double kUnit = 1.0 / 9007199254740992.0;              // 2^-53
  const double u = static_cast<double>(engine_() >> 11) * kUnit;  // [0, 1)
  return 2.0 * u - 1.0;
}

double NormalNoise::next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u = 0.0;
  double v = 0.0;
  double s = 0.0;
  do {
    u = uniform_signed();
    v = uniform_signed();
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double factor = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * factor;
  has_spare_ = true;
  return u * factor;
}

std::vector<double> NormalNoise::draw(std::size_t count) {
  std::vector<double> values(count);
  for (auto& value : values) value = next();
  return values;
}

std::vector<double> standard_normal(std::uint64_t seed, std::size_t count) { return NormalNoise(seed).draw(count); }

}  // namespace qiro::codec
