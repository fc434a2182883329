#pragma once
// 32-bit float WAV files in the WAVE_FORMAT_EXTENSIBLE layout (IEEE-float
// subformat), written here rather than through libsndfile so that the header
// holds exactly what is asked for:
//  - the caller's channel mask: AmbiX files carry 0 (no loudspeaker mapping),
//    where libsndfile picks a loudspeaker layout for 1, 2, 4, 6 and 8 channels
//    and offers no way to ask for none;
//  - no PEAK chunk: libsndfile's RF64 writer adds one with a time stamp
//    whatever SFC_SET_ADD_PEAK_CHUNK says, so its files differ from run to
//    run; here the same samples always give the same bytes;
//  - RF64 (EBU Tech 3306, a ds64 chunk with the 64-bit sizes) when the data
//    do not fit the 32-bit sizes of RIFF (needs_rf64()).
//
// Layout, little-endian: "RIFF" or "RF64", "WAVE", ["ds64" (28 bytes)],
// "fmt " (the 40-byte extensible format and 2 zero bytes), "fact" (frames per
// channel), "data". The 2 bytes after the format: SoX 14.4 reads a second
// extension size after the extensible part of a non-PCM format and warns
// "wave header missing extended part of fmt chunk" when the chunk ends there;
// readers that follow the chunk size (libsndfile, FFmpeg, SoX) skip them.
//
// The header is written first, from the frame count announced up front, and
// the samples then stream through AtomicFileWriter (a temporary file beside
// the target, renamed over it on commit()); nothing is rewritten afterwards.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/base/atomic_file.h"

namespace qiro {

// Whether `frames` of `channels` float samples need RF64 instead of WAV.
bool needs_rf64(std::uint64_t frames, int channels);

struct FloatWavFormat {
  int channels = 0;
  int sample_rate = 0;
  std::uint32_t channel_mask = 0;  // WAVE_FORMAT_EXTENSIBLE speaker bits; 0: none
};

// The bytes before the first sample of a file of `frames` frames. Throws
// std::invalid_argument for a channel count outside 1..16383 (the frame size
// is a 16-bit field) or a rate that is not positive or makes the byte rate
// overflow 32 bits.
std::string extensible_float_wav_header(const FloatWavFormat& format, std::uint64_t frames, bool rf64);

class ExtensibleFloatWavWriter {
 public:
  // Writes the header at once; RF64 when needs_rf64(frames, channels).
  // Throws as extensible_float_wav_header() and std::system_error when the
  // temporary file cannot be created.
  ExtensibleFloatWavWriter(const std::filesystem::path& target, const FloatWavFormat& format, std::uint64_t frames);

  // Whole frames, interleaved. Throws std::logic_error for a partial frame or
  // more frames than announced, std::system_error when the disk refuses.
  void write(std::span<const float> interleaved);
  // Multiplies every sample written so far by `gain`, rewriting them in the
  // temporary file (each becomes float(sample * gain)): a level known only
  // once every sample has been made. Throws std::system_error.
  void scale(double gain);
  // Renames the finished file over the target. Throws std::logic_error when
  // fewer frames than announced were written (the file is then discarded).
  void commit();

 private:
  AtomicFileWriter file_;
  std::size_t channels_;
  std::uint64_t expected_frames_;
  std::uint64_t written_frames_ = 0;
  std::uint64_t data_offset_ = 0;
  std::vector<std::uint32_t> byte_swapped_;  // big-endian hosts only
};

}  // namespace qiro
