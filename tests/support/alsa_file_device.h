#pragma once
// Points ALSA's default PCM at the "null" device through a "file" plugin, so a
// real PortAudio stream runs on a machine without a sound card and every frame
// it plays lands in a raw file (interleaved float32 stereo, bit for bit).
//
// PortAudio reads the ALSA configuration once, when it initialises, so the
// device must exist before the first call of qiro::audio_output() in the
// process. Create it from a static initialiser of the test executable:
//
//   const auto& kAlsaFile = qiro::testing::alsa_file_device();
//
// Keep tests that use it in their own executable.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qiro::testing {

class AlsaFileDevice {
 public:
  // Without a rate, the device takes any rate and PortAudio reports 44100 Hz
  // as its default. With one, a plug in front of the file pins the device to
  // that rate, which PortAudio then reports as the default.
  explicit AlsaFileDevice(int pinned_rate = 0) {
    std::filesystem::create_directories(dir_.path() / "alsa");
    std::ofstream config(dir_.path() / "alsa" / "asoundrc");
    const std::string file_pcm =
        "{ type file slave.pcm \"null\" file \"" + capture_path().string() + "\" format \"raw\" }";
    if (pinned_rate > 0) {
      config << "pcm.captured " << file_pcm << "\n"
             << "pcm.!default { type plug slave { pcm \"captured\" rate " << pinned_rate << " } }\n";
    } else {
      config << "pcm.!default " << file_pcm << "\n";
    }
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }

  std::filesystem::path capture_path() const { return dir_.path() / "captured.raw"; }

  // Every sample written by the last stream opened (interleaved float32).
  std::vector<float> captured_samples() const {
    std::ifstream in(capture_path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    return samples;
  }

 private:
  TempDir dir_;
};

// The process's device; the rate of the first call holds (see the constructor).
inline AlsaFileDevice& alsa_file_device(int pinned_rate = 0) {
  static AlsaFileDevice device(pinned_rate);
  return device;
}

}  // namespace qiro::testing
