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

}  // namespace qiro::audio_edits
