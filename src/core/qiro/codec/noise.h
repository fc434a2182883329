#pragma once
// Seeded standard-normal noise that repeats exactly on every run and every
// machine: std::mt19937_64 (its output sequence is fixed by the C++
// standard) feeding Marsaglia's polar form of the Box–Muller method, which
// needs only uniform deviates, a logarithm and a square root.
// std::normal_distribution is avoided on purpose: its algorithm differs
// between standard libraries.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qiro::codec {

class NormalNoise {
 public:
  explicit NormalNoise(std::uint64_t seed) : engine_(seed) {}

  // The next standard-normal deviate of the stream.
  double next();
  // The next `count` deviates of the stream.
  std::vector<double> draw(std::size_t count);

 private:
  // Uniform in (-1, 1) from the top 53 bits of one engine output.
  double uniform_signed();

  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// `count` standard-normal deviates of a fresh stream seeded with `seed`.
std::vector<double> standard_normal(std::uint64_t seed, std::size_t count);

}  // namespace qiro::codec
