#pragma once
// Pitch-preserving time-stretching of whole source buffers (Rubber Band,
// offline mode, R3 "finer" engine, which keeps the level steady).
//
// Every channel is stretched alike along the frame axis; the result has
// exactly `target_frames` frames (Rubber Band's own length, round(n x ratio),
// is cut or completed with silence by at most a frame or two) and keeps the
// input's sample type and one-dimensional flag.

#include <cstddef>

#include "core/base/audio_buffer.h"

namespace qiro {

// Throws std::invalid_argument for an empty input or a zero target.
AudioBufferPtr stretch_buffer(const AudioBuffer& audio, int sample_rate, std::size_t target_frames);

}  // namespace qiro
