#pragma once
// Whole-file audio decoders of the sample store.
//
// Primary decoder: libsndfile, 64-bit float samples exactly as the library
// normalises them; a mono file gives one-dimensional audio, more channels give
// frames x channels. Fallback decoder: FFmpeg (libavformat/libavcodec with
// libswresample), 32-bit float frames x channels at the file's own rate with
// every channel kept (a mono file gives one column).
//
// Both decoders refuse audio longer than a given limit. Where the container's
// header gives a reliable length, a long file is refused before any sample is
// decoded; otherwise decoding stops storing samples once the limit is passed
// and only counts the rest, so memory stays bounded either way.
//
// Floating-point files may hold NaN or infinities; both decoders set such
// samples to 0 before anyone reads the buffer and report how many there were.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/base/audio_buffer.h"

namespace qiro {

struct DecodedAudio {
  AudioBufferPtr buffer;
  int sample_rate = 0;
  int channels = 0;
  std::string subtype;       // libsndfile's subtype name (PCM_16, FLOAT, ...); "float32" for FFmpeg
  std::string major_format;  // libsndfile's major format name (WAV, FLAC, ...); "converted" for FFmpeg
  // NaN and infinite samples the file held; the buffer has 0 in their place.
  std::size_t non_finite_samples = 0;
};

// Thrown when the audio is longer than the allowed duration; the decoded (or
// header) length is kept for the message.
class AudioTooLongError : public std::runtime_error {
 public:
  explicit AudioTooLongError(double duration_seconds);
  double duration_seconds() const { return duration_seconds_; }

 private:
  double duration_seconds_;
};

// Decodes a whole file with libsndfile. Throws AudioTooLongError for audio
// longer than `max_seconds`, std::runtime_error for anything it cannot read.
DecodedAudio decode_with_sndfile(const std::string& path, double max_seconds);

// Decodes a whole file with FFmpeg to 32-bit float frames x channels.
// Same errors as decode_with_sndfile.
DecodedAudio decode_with_ffmpeg(const std::string& path, double max_seconds);

// libsndfile's constant names without the SF_FORMAT_ prefix; "UNKNOWN" for
// codes not in the table.
std::string sndfile_subtype_name(int format);
std::string sndfile_major_format_name(int format);

// libsndfile's and libavcodec's version texts, for start-up logs and reports.
std::string sndfile_version_text();
std::string ffmpeg_version_text();

}  // namespace qiro
