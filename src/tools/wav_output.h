#pragma once
// 32-bit float WAV output that appears complete or not at all: libsndfile
// writes, through its virtual I/O, into an AtomicFileWriter (a temporary file
// beside the target, renamed over the target on commit()), so an existing
// file stays untouched on failure, the temporary file is removed, and every
// byte passes the writer's failure seam.
//
// Files whose sample data would not fit the 32-bit sizes of a RIFF header
// are written as RF64. No PEAK chunk is written (it carries a time stamp),
// so the same samples always give the same bytes.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>

#include "core/base/atomic_file.h"
#include "core/base/extensible_wav.h"

struct sf_private_tag;

namespace qiro::tools {

// Throws std::invalid_argument when a float WAV cannot hold this many
// channels at this rate. Costs nothing: callers check before they allocate.
void check_wav_layout(std::uint64_t channels, std::uint64_t sample_rate);

class FloatWavWriter {
 public:
  // Throws std::invalid_argument for a layout check_wav_layout refuses,
  // std::runtime_error naming the target when libsndfile refuses to start
  // the file and std::system_error when the temporary file cannot be
  // created or written.
  FloatWavWriter(const std::filesystem::path& target, int channels, int sample_rate, std::uint64_t expected_frames);
  ~FloatWavWriter();
  FloatWavWriter(const FloatWavWriter&) = delete;
  FloatWavWriter& operator=(const FloatWavWriter&) = delete;

  int channels() const { return channels_; }

  // The temporary file as libsndfile's virtual I/O sees it.
  struct VirtualFile {
    AtomicFileWriter* file = nullptr;
    std::int64_t position = 0;
    std::int64_t length = 0;
    std::exception_ptr error;  // the first failure of a callback, raised by the writer
  };
  // Whole frames, interleaved.
  void write(std::span<const float> interleaved);
  // Finishes the file and renames it over the target.
  void commit();

 private:
  void close_sound_file() noexcept;
  [[noreturn]] void fail(const std::string& libsndfile_message);

  AtomicFileWriter file_;
  VirtualFile virtual_file_;
  sf_private_tag* sndfile_ = nullptr;
  int channels_;
};

}  // namespace qiro::tools
