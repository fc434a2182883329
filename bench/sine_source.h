#pragma once
// The benchmarks' source files: a mono 24-bit WAV holding a sine, written a
// second at a time so long sources need little memory. Source `index` gets
// its own pitch (110 Hz x (index + 1)) and level (0.2 + 0.05 x index).

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace bench_support {

inline void write_sine_source(const std::filesystem::path& path, int index, double seconds, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  const auto total = static_cast<std::size_t>(seconds * rate);
  std::vector<double> block(static_cast<std::size_t>(rate));
  const double frequency = 110.0 * (index + 1);
  const double level = 0.2 + 0.05 * index;
  for (std::size_t start = 0; start < total; start += block.size()) {
    for (std::size_t f = 0; f < block.size(); ++f)
      block[f] = level * std::sin(2.0 * M_PI * frequency * static_cast<double>(start + f) / rate);
    sf_writef_double(file, block.data(), static_cast<sf_count_t>(std::min(block.size(), total - start)));
  }
  sf_close(file);
}

}  // namespace bench_support
