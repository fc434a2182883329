#pragma once
// Small audio files made at test time: libsndfile writes the formats it
// knows; the ffmpeg command-line tool (when installed) makes MP3 and M4A.

#include <sndfile.h>

#include "core/base/logging.h"
#include "core/state_manager.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qiro::testing {

// A fresh process-wide state manager and the sample store's debug records on,
// for the life of one test.
struct FreshState {
  FreshState() {
    reset_state_manager_for_testing();
    log::set_level("integration.sampler_bridge", log::Level::Debug);
  }
  ~FreshState() { log::set_level("integration.sampler_bridge", log::Level::Info); }
};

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

// Writes interleaved samples with libsndfile (`format` is major | subtype).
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

inline void write_sine_file(const std::filesystem::path& path, double seconds, int channels, int rate,
                            int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  write_sound_file(path, sine_samples(frames, channels, rate), channels, rate, format);
}

inline bool ffmpeg_available() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// Encodes `source` to `target` with the ffmpeg tool (codec by extension).
inline void ffmpeg_convert(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::string& options = "") {
  const std::string command =
      "ffmpeg -loglevel error -y -i '" + source.string() + "' " + options + " '" + target.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
}

}  // namespace qiro::testing
