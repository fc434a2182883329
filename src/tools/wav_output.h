#pragma once
// 32-bit float WAV output that appears complete or not at all: libsndfile
// writes a temporary file beside the target, which is renamed over the target
// on commit() (through AtomicFileWriter, so an existing file stays untouched
// on failure and the temporary file is removed).
//
// Files whose sample data would not fit the 32-bit sizes of a RIFF header
// are written as RF64. No PEAK chunk is written (it carries a time stamp),
// so the same samples always give the same bytes.

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/base/atomic_file.h"

struct sf_private_tag;

namespace qiro::tools {

// Whether `frames` of `channels` float samples need RF64 instead of WAV.
bool needs_rf64(std::uint64_t frames, int channels);

class FloatWavWriter {
 public:
  // Throws std::runtime_error naming the target when libsndfile refuses the
  // layout (for example more channels than it supports) and
  // std::system_error when the temporary file cannot be created.
  FloatWavWriter(const std::filesystem::path& target, int channels, int sample_rate, std::uint64_t expected_frames);
  ~FloatWavWriter();
  FloatWavWriter(const FloatWavWriter&) = delete;
  FloatWavWriter& operator=(const FloatWavWriter&) = delete;

  int channels() const { return channels_; }
  // Whole frames, interleaved.
  void write(std::span<const float> interleaved);
  // Finishes the file and renames it over the target.
  void commit();

 private:
  void close_sound_file() noexcept;

  AtomicFileWriter file_;
  sf_private_tag* sndfile_ = nullptr;
  int channels_;
};

}  // namespace qiro::tools
