#pragma once
// The sample loader: validates an audio file, decodes it whole, exactly as
// the file holds it (own rate, own channels, floating point), and builds its
// sample record (sample_record.h) and its load history entry. The sample
// store (sampler_bridge.h) calls it and keeps what it returns.
//
// Decoders: libsndfile first; when it cannot read the file, FFmpeg. Audio
// longer than kMaxDurationSeconds is refused by the first decoder that reads
// it, and the fallback is then not tried. NaN and infinite samples of a file
// are loaded as 0, with a warning naming the file and their count.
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

  explicit SampleLoader(DecoderAvailability decoders = {}) : decoders_(decoders) {}

  const DecoderAvailability& decoders() const { return decoders_; }

  // Checks, in this order, that the file exists, has an accepted extension
  // (.aif .aiff .flac .m4a .mp3 .ogg .wav, any case), is at most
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
  std::optional<LoadResult> decode_primary(const std::string& filepath, double started) const;
  std::optional<LoadResult> decode_fallback(const std::string& filepath, double started) const;
  LoadResult load_failure(const std::string& filepath) const;

  DecoderAvailability decoders_;
};

}  // namespace qiro
