#pragma once
// What the desktop benchmarks share: a temporary home folder for the run (the
// panel layout and the recent list go there) and an audio output with no
// device, so nothing plays while a benchmark runs.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/audio_output.h"

namespace bench_support {

class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qiro-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    setenv("HOME", path_.c_str(), 1);
  }
  ~BenchHome() { std::filesystem::remove_all(path_); }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The run's home folder, made (and HOME set) on first use.
inline const BenchHome& home() {
  static BenchHome home;
  return home;
}

// No audio device: previews fail quietly or never play.
class SilentOutput : public qiro::AudioOutput {
 public:
  bool available() const override { return false; }
  std::string library_version() const override { return {}; }
  std::string unavailable_reason() const override { return "benchmark without audio"; }
  qiro::OutputDeviceInfo default_output_device(std::string_view) override { throw qiro::AudioOutputError("no device"); }
  std::unique_ptr<qiro::OutputStream> open_stream(const qiro::OutputStreamParameters&, qiro::AudioRenderer&) override {
    throw qiro::AudioOutputError("no device");
  }
};

}  // namespace bench_support
