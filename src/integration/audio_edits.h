#pragma once
// The buffer operations behind the processing panel's edits: levels,
// gain, trimming and inserted silence.
//
// Every operation that changes audio builds a new buffer with the source's
// sample type, channel count and layout (one-dimensional stays
// one-dimensional) and leaves its input untouched: the stored buffer is also
// the old buffer of the edit's undo record, so it must never change.
// 32-bit audio is computed in 32 bits, as it is stored.
//
// Failures throw: std::range_error when a result would hold samples that are
// not finite (a gain beyond the sample type's range), std::length_error or
// std::bad_alloc when the new buffer cannot be held in memory.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/audio_buffer.h"
#include "core/base/value.h"

namespace qiro::audio_edits {

// A frame counts as sound when one of its samples is louder than this
// (-60 dB full scale).
inline constexpr double kSilenceThreshold = 0.001;

// 10 ^ (db / 20).
double decibels_to_gain(double db);

// The largest absolute sample over every channel; 0.0 for an empty buffer.
double peak_level(const AudioBuffer& audio);

// Every sample multiplied by `gain`.
AudioBufferPtr scaled(const AudioBuffer& audio, double gain);

struct LimitedResult {
  AudioBufferPtr audio;
  // Whether the scaled audio went past full scale and was divided by its
  // peak (its peak is then exactly 1.0).
  bool limited = false;
};

// Every sample multiplied by `gain`; when the result's peak is above 1.0,
// the result is divided by that peak.
LimitedResult scaled_within_full_scale(const AudioBuffer& audio, double gain);

// A copy of frames [begin, end); the range is kept within the buffer.
AudioBufferPtr copy_frames(const AudioBuffer& audio, std::size_t begin, std::size_t end);

// The frames from the first to the last sounding frame, as [begin, end);
// [0, frames) when no frame sounds.
struct FrameRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};
FrameRange sounding_range(const AudioBuffer& audio, double threshold = kSilenceThreshold);

// `silence_frames` frames of zeros inserted before frame `position` (kept
// within [0, frames]: 0 puts them first, frames appends them).
AudioBufferPtr with_silence(const AudioBuffer& audio, std::size_t position, std::size_t silence_frames);

// The integer part of seconds x rate, when it is a finite whole number of
// frames that an int64 holds; none otherwise.
std::optional<std::int64_t> whole_frames(double seconds, int sample_rate);

// ---- edits as a project keeps them
//
// One edit of the processing panel: what it did and with which numbers, so
// that it can be done again on the freshly decoded audio when a project is
// opened, giving the same samples, bit for bit. As a record:
//   {"op": "normalize_peak", "db": -3.0}     peak to a level
//   {"op": "normalize_rms", "db": -18.0}     RMS to a level (limited to full scale)
//   {"op": "gain", "db": -6.0}               gain (limited to full scale)
//   {"op": "trim", "seconds": 2.5}           keep the first seconds
//   {"op": "trim_silence"}                   cut silence at both ends
//   {"op": "insert_silence", "at": 1.0, "seconds": 0.5}
struct Edit {
  enum class Kind { NormalizePeak, NormalizeRms, Gain, Trim, TrimSilence, InsertSilence };
  Kind kind = Kind::Gain;
  double db = 0.0;       // the level or the gain, in dB
  double seconds = 0.0;  // the length kept, or the silence's duration
  double at = 0.0;       // where the silence goes, in seconds (kept within the audio)
};

struct EditResult {
  // The edited audio; none when the edit changes nothing (silence
  // normalised, a trim longer than the audio, no silence at the ends).
  AudioBufferPtr audio;
  bool limited = false;  // a gain or RMS normalisation stopped at full scale
};

// Does the edit on `audio` (whose rate is `sample_rate`). Throws
// std::invalid_argument for numbers no edit takes (a level that is not
// finite, a length under one frame), and what the operations above throw.
EditResult apply(const AudioBuffer& audio, int sample_rate, const Edit& edit);

Value to_value(const Edit& edit);
// Throws std::invalid_argument naming what is wrong ("unknown edit
// \"reverse\"", "edit \"gain\" lacks \"db\"").
Edit edit_from_value(const Value& record);

}  // namespace qiro::audio_edits
