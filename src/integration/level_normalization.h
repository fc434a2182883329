#pragma once
// Level normalisation of sources: the gains that even out their RMS levels.
// The export applies them as each layer's gain while it encodes and never
// changes a buffer. The sample store's normalize_audio_levels (its editing
// operation) takes the buffers out of its records under its lock and scales
// them in place; the measuring and scaling run without that lock.
//
// Threads. Any thread may call these (the export runs them on its worker).
// Measuring only reads the storage published now. Scaling goes through
// AudioBuffer::scale_in_place, which publishes new storage inside the shared
// buffer, so every holder (the registry's preview included) hears the new
// level and no reader sees a half-scaled block.

#include <string>
#include <vector>

#include "core/base/audio_buffer.h"

namespace qiro {

// One source to even out: its id and its buffer (nullptr for an id the store
// does not hold).
struct LevelSource {
  std::string source_id;
  AudioBufferPtr audio;
};

// The gain that evens out one source's level.
struct AppliedGain {
  std::string source_id;
  double gain = 1.0;
};

// Root mean square of every sample, all channels together; 0.0 for an empty
// buffer or a result that is not finite.
double rms_level(const AudioBuffer& audio);

// The target level is the mean of the levels above 0; every source with a
// level above 0 gets the gain target / level. Sources without audio or
// silent count for nothing and get no gain; a repeated id counts once.
// Returns the gains, in the order of `sources`; empty when no source has a
// level above 0. Reads the buffers and changes nothing.
std::vector<AppliedGain> level_gains(const std::vector<LevelSource>& sources);

// level_gains with the sample store's records: the count before, each gain
// after, or a warning when nothing could be evened out. Changes nothing.
std::vector<AppliedGain> logged_level_gains(const std::vector<LevelSource>& sources);

// level_gains, with every buffer scaled in place by its gain. Returns the
// gains applied. Nothing is clipped.
std::vector<AppliedGain> normalize_levels(const std::vector<LevelSource>& sources);

// normalize_levels with the records of logged_level_gains.
void normalize_audio_levels(const std::vector<LevelSource>& sources);

}  // namespace qiro
