#pragma once
// Small audio files made at test time: libsndfile writes the formats it
// knows (support/sound_file.h); the ffmpeg command-line tool (when
// installed) makes MP3 and M4A.

#include "core/base/logging.h"
#include "core/state_manager.h"
#include "support/sound_file.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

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

inline bool ffmpeg_available() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// Encodes `source` to `target` with the ffmpeg tool (codec by extension).
inline void ffmpeg_convert(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::string& options = "") {
  const std::string command =
      "ffmpeg -loglevel error -y -i '" + source.string() + "' " + options + " '" + target.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
}

// A PCM WAV file as a hostile writer makes it: any channel count, any length
// in the header, 8-bit samples (so a 65535-channel frame still fits the
// header's 16-bit block size).
inline std::string crafted_wav(std::uint32_t channels, std::uint32_t frames, std::uint32_t data_size) {
  const auto le = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
  };
  const std::string fmt_chunk =
      le(1, 2) + le(channels, 2) + le(8000, 4) + le(8000 * channels, 4) + le(channels, 2) + le(8, 2);
  const std::string data(static_cast<std::size_t>(channels) * frames, '\x80');
  const std::string body = "WAVEfmt " + le(fmt_chunk.size(), 4) + fmt_chunk + "data" + le(data_size, 4) + data;
  return "RIFF" + le(body.size(), 4) + body;
}

}  // namespace qiro::testing
