#pragma once
// Sound files in tests, through libsndfile: sine fixtures written at test
// time, and files a command wrote read back as 32-bit floats.

#include <sndfile.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qiro::testing {

// Interleaved frames x channels: channel c of frame f is
// amplitude * sin(2 pi (frequency + 110 c) f / rate).
inline std::vector<double> sine_samples(std::size_t frames, int channels, int rate, double frequency = 440.0,
                                        double amplitude = 0.5) {
  std::vector<double> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          amplitude * std::sin(2.0 * M_PI * (frequency + 110.0 * c) * static_cast<double>(f) / rate);
    }
  }
  return samples;
}

// Writes interleaved samples (`format` is major | subtype); throws when the
// file cannot be written.
inline void write_sound_file(const std::filesystem::path& path, const std::vector<double>& samples, int channels,
                             int rate, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw std::runtime_error(std::string("cannot write fixture: ") + sf_strerror(nullptr));
  sf_writef_double(file, samples.data(), static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
  sf_close(file);
}

// `seconds` of sine_samples() at their default frequency and amplitude.
inline void write_sine_file(const std::filesystem::path& path, double seconds, int channels, int rate,
                            int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  write_sound_file(path, sine_samples(frames, channels, rate), channels, rate, format);
}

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
