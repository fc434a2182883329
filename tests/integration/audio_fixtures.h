#pragma once
// Small audio files made at test time: libsndfile writes the formats it
// knows (support/sound_file.h); the ffmpeg command-line tool (when
// installed) makes MP3 and M4A.

#include "core/base/logging.h"
#include "core/state_manager.h"
#include "support/sound_file.h"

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

}  // namespace qiro::testing
