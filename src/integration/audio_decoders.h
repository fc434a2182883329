#pragma once
// Whole-file audio decoders of the sample store.
//
// Primary decoder: libsndfile, 64-bit float samples exactly as the library
// normalises them; a mono file gives one-dimensional audio, more channels give
// frames x channels. Fallback decoder: FFmpeg (libavformat/libavcodec with
// libswresample), 32-bit float frames x channels at the file's own rate with
// every channel kept (a mono file gives one column).
//
// Both decoders refuse audio longer than a given duration, audio of more
// channels than kMaxAudioChannels and audio whose decoded samples would take
// more than a given number of bytes. Where the container's header gives a
// reliable length, such a file is refused before any sample is decoded;
// otherwise decoding stops at the limit, so memory and time stay bounded
// either way (a file whose header tells nothing is read at most up to the
// limit, never to its end).
//
// Memory follows what the file really holds: samples are read in blocks of
// a fixed number of samples (not frames, so a file of many channels does not
// multiply the block), and a length announced by the header only reserves
// address space, which is filled as the data arrives.
//
// Floating-point files may hold NaN or infinities; both decoders set such
// samples to 0 before anyone reads the buffer and report how many there were.
//
// Failures say why in the user's words (failure_reasons.h): DecodeError
// tells whether the decoder did not recognise the file, recognised it but
// could not decode its audio, or found no audio in it; AudioRefusedError is
// a file over a limit, which no other decoder is asked to read.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/audio_buffer.h"

namespace qiro {

// The most channels a source may have (libsndfile's own limit).
inline constexpr int kMaxAudioChannels = 1024;

struct DecodeLimits {
  // Frames x channels x bytes per sample of the decoded audio (8 for
  // libsndfile's 64-bit samples, 4 for FFmpeg's 32-bit ones).
  std::uint64_t max_decoded_bytes = std::numeric_limits<std::uint64_t>::max();
};

struct DecodedAudio {
  AudioBufferPtr buffer;
  int sample_rate = 0;
  int channels = 0;
  std::string subtype;       // libsndfile's subtype name (PCM_16, FLOAT, ...); "float32" for FFmpeg
  std::string major_format;  // libsndfile's major format name (WAV, FLAC, ...); "converted" for FFmpeg
  // NaN and infinite samples the file held; the buffer has 0 in their place.
  std::size_t non_finite_samples = 0;
  // The frames the file's header announced, when it announces a length it
  // keeps (not an estimate); more than the buffer holds when the file is cut
  // short.
  std::optional<std::size_t> announced_frames;
  // The file ends before its stream says it does (an Ogg stream without its
  // last page), though no length was announced.
  bool ends_early = false;
};

// Why a decoder could not read a file; what() is the decoder's own text.
class DecodeError : public std::runtime_error {
 public:
  enum class Kind {
    NotRecognised,  // not a file of any format the decoder knows
    Undecodable,    // a known container whose audio the decoder cannot decode
    NoAudio,        // read without error, but not one frame of audio
    CutShort,       // the file ends inside what its format needs before any audio
    TooManyChannels,
    Other,
  };
  DecodeError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A file over a limit (channels, decoded size): what() is the reason in the
// user's words ("too many channels (65535, at most 1024)", "decodes to
// 5.2 GB, more than the 4.0 GB limit"). Another decoder would only find
// the same.
class AudioRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
// longer than `max_seconds`, AudioRefusedError for audio over `limits`,
// DecodeError for anything it cannot read.
DecodedAudio decode_with_sndfile(const std::string& path, double max_seconds, const DecodeLimits& limits = {});

// Decodes a whole file with FFmpeg to 32-bit float frames x channels.
// Same errors as decode_with_sndfile. The format is recognised from the
// file's content: a file that only its name makes look like audio is not
// recognised (FFmpeg would otherwise search all of it for audio frames),
// and recognising the format may take at most a few seconds.
DecodedAudio decode_with_ffmpeg(const std::string& path, double max_seconds, const DecodeLimits& limits = {});

// libsndfile's constant names without the SF_FORMAT_ prefix; "UNKNOWN" for
// codes not in the table.
std::string sndfile_subtype_name(int format);
std::string sndfile_major_format_name(int format);

// libsndfile's and libavcodec's version texts, for start-up logs and reports.
std::string sndfile_version_text();
std::string ffmpeg_version_text();

}  // namespace qiro
