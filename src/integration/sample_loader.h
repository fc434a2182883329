#pragma once
// The sample loader: validates an audio file, decodes it whole, exactly as
// the file holds it (own rate, own channels, floating point), and builds its
// sample record (sample_record.h) and its load history entry. The sample
// store (sampler_bridge.h) calls it and keeps what it returns.
//
// Decoders: libsndfile first; when it cannot read the file, FFmpeg. Audio
// longer than kMaxDurationSeconds, of more than kMaxAudioChannels channels or
// decoding to more than the decoded-size limit is refused by the first
// decoder that reads it, and the fallback is then not tried. NaN and infinite
// samples of a file are loaded as 0, with a warning naming the file and their
// count; a file that decodes to less than its header announced loads what
// could be decoded, with a warning giving both lengths.
//
// Only regular files are read: a named pipe or a device would block the
// caller or never end. Every failure says why, in the user's words
// (failure_reasons.h), after the message of the step that failed: "Cannot
// load notes.wav while preserving quality: not a WAV file".
//
// Threads. A loader holds nothing but its decoder choice, fixed at
// construction. validate() and load() share no state between calls: they
// take no lock of the store, make no GUI call and need no particular thread,
// so any thread may call them, several threads at once on one loader. They
// log through the thread-safe loggers (under "integration.sampler_bridge",
// the store's logger, since they do the store's loading). Storing the result
// and appending the history entry are the caller's business.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/value.h"
#include "integration/audio_decoders.h"

namespace qiro {

// Which decoders the loader may use (both are built in; tests switch them off).
struct DecoderAvailability {
  bool primary = true;   // libsndfile
  bool fallback = true;  // FFmpeg
};

// The loader's result: the sample record, or an error record {"error": ...}.
struct LoadResult {
  bool success = false;
  ValueMap record;
  // The load history entry of a successful load: file, method, preserved,
  // original_format, load_time (and note after the fallback decoder).
  std::optional<ValueMap> history_entry;
};

class SampleLoader {
 public:
  static constexpr std::uintmax_t kMaxFileBytes = 524288000;  // 500 MB
  static constexpr double kMaxDurationSeconds = 900.0;
  static constexpr const char* kPrimaryLoadMethod = "libsndfile_native";
  static constexpr const char* kFallbackLoadMethod = "ffmpeg_float32";

  explicit SampleLoader(DecoderAvailability decoders = {},
                        std::uint64_t decoded_size_limit = default_decoded_size_limit())
      : decoders_(decoders), decoded_size_limit_(decoded_size_limit) {}

  // The smaller of 4 GiB and half of the machine's physical memory.
  static std::uint64_t default_decoded_size_limit();

  const DecoderAvailability& decoders() const { return decoders_; }
  // The most bytes a file's decoded samples may take (frames x channels x 8
  // after libsndfile, x 4 after FFmpeg).
  std::uint64_t decoded_size_limit() const { return decoded_size_limit_; }

  // Checks, in this order, that a path is given and the file exists, has an
  // accepted extension (.aif .aiff .flac .m4a .mp3 .ogg .wav, any case), is a
  // regular file (or a folder, which fails at reading), is at most
  // kMaxFileBytes long and can be read. {true, ""} or {false, message}.
  std::pair<bool, std::string> validate(const std::string& filepath) const;

  // Validates and decodes the file. A success carries the decoded part of
  // the sample record and the history entry; a failure carries an error
  // record {"error": message} (with "file" and "available_methods" when no
  // decoder could read the file). Never throws for a file it cannot read.
  LoadResult load(const std::string& filepath) const;

  // The extensions the available decoders read, sorted. Informative only:
  // load() accepts exactly the extensions of validate().
  std::vector<std::string> supported_formats() const;

 private:
  // What a decoder that could not read the file said about it.
  struct DecoderFailure {
    DecodeError::Kind kind = DecodeError::Kind::Other;
    bool out_of_memory = false;
  };
  std::optional<LoadResult> decode_primary(const std::string& filepath, double started,
                                           std::optional<DecoderFailure>& failure) const;
  std::optional<LoadResult> decode_fallback(const std::string& filepath, double started,
                                            std::optional<DecoderFailure>& failure) const;
  LoadResult load_failure(const std::string& filepath, const std::optional<DecoderFailure>& primary,
                          const std::optional<DecoderFailure>& fallback) const;
  static std::string failure_reason(const std::string& filepath, const std::optional<DecoderFailure>& primary,
                                    const std::optional<DecoderFailure>& fallback);

  DecoderAvailability decoders_;
  std::uint64_t decoded_size_limit_;
};

}  // namespace qiro
