#pragma once
// The sample record: the sample store's record of one source, a ValueMap
// keyed by text. The loader (sample_loader.h) builds the decoded part, the
// store (sampler_bridge.h) adds the scene part when it stores the record,
// and the editing operations add the optional keys.
//
// Decoded part, in this order:
//   audio_data         the decoded buffer (AudioBuffer, shared, never copied):
//                      64-bit from libsndfile (mono one-dimensional, else
//                      frames x channels), 32-bit frames x channels from FFmpeg
//   sample_rate        integer, Hz, the file's own rate
//   channels           integer
//   bit_depth          text: libsndfile's subtype name (PCM_16, FLOAT, ...)
//                      or "float32" after the fallback decoder
//   format             text: libsndfile's major format (WAV, FLAC, ...) or
//                      "converted" after the fallback decoder
//   duration           real, seconds (frames / sample_rate)
//   frames             integer
//   filepath           text, the path exactly as the caller passed it
//   load_method        text, the decoder's tag
//   load_time          real, seconds
//   quality_preserved  truth value (true after libsndfile)
//   modifications      list of change notes, oldest first
// Identity part (the scene itself, positions and mixing included, is the
// scene model's):
//   name               text, the name the source was stored under (the scene
//                      model keeps it in step with the scene's name)
//   id                 text, the source id (equal to the store's key)
// Optional, written by the editing operations; a record without them reads as
// the default given:
//   gain (1.0), pan (0.0)

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/value.h"

namespace qiro::sample_record {

inline constexpr const char* kAudioData = "audio_data";
inline constexpr const char* kSampleRate = "sample_rate";
inline constexpr const char* kChannels = "channels";
inline constexpr const char* kBitDepth = "bit_depth";
inline constexpr const char* kFormat = "format";
inline constexpr const char* kDuration = "duration";
inline constexpr const char* kFrames = "frames";
inline constexpr const char* kFilepath = "filepath";
inline constexpr const char* kLoadMethod = "load_method";
inline constexpr const char* kLoadTime = "load_time";
inline constexpr const char* kQualityPreserved = "quality_preserved";
inline constexpr const char* kModifications = "modifications";
inline constexpr const char* kPosition = "position";
inline constexpr const char* kName = "name";
inline constexpr const char* kId = "id";
inline constexpr const char* kVolume = "volume";
inline constexpr const char* kGain = "gain";
inline constexpr const char* kPan = "pan";
inline constexpr const char* kMuted = "muted";
inline constexpr const char* kSoloed = "soloed";

// The record's buffer; nullptr when it has none (missing, not a buffer, or
// an empty handle).
AudioBufferPtr audio_data(const ValueMap& record);

// The record's rate when it is an integer; none otherwise. Callers choose
// their own default (44100 throughout the store).
std::optional<std::int64_t> sample_rate(const ValueMap& record);

// The record's name as text (str() of whatever is stored), or `fallback`
// when the record has no name.
std::string name_or(const ValueMap& record, const std::string& fallback);

// Whether the record is marked soloed (a stored true).
bool is_soloed(const ValueMap& record);

// Appends a change note to `modifications`, first making it a list when it
// is missing or of another kind.
void append_modification(ValueMap& record, std::string note);

}  // namespace qiro::sample_record
