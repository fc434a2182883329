#pragma once
// Reads a WAV written by a command back as 32-bit floats.

#include <sndfile.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qiro::testing {

struct WavContents {
  SF_INFO info{};
  std::vector<float> samples;  // interleaved
};

inline WavContents read_wav(const std::filesystem::path& path) {
  WavContents wav;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &wav.info);
  if (!file) throw std::runtime_error("cannot open " + path.string());
  wav.samples.resize(static_cast<std::size_t>(wav.info.frames * wav.info.channels));
  sf_readf_float(file, wav.samples.data(), wav.info.frames);
  sf_close(file);
  return wav;
}

}  // namespace qiro::testing
