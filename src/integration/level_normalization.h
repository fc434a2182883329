#pragma once
// Level normalisation of stored sources: evens out their RMS levels by
// scaling their buffers in place. The sample store's normalize_audio_levels
// takes the buffers out of its records under its lock and hands them here;
// the measuring and scaling run without that lock.
//
// Threads. Any thread may call these (the export runs them on its worker).
// Scaling goes through AudioBuffer::scale_in_place, which publishes new
// storage inside the shared buffer, so every holder (the registry's preview
// included) hears the new level and no reader sees a half-scaled block.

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

// The gain one source was scaled by.
struct AppliedGain {
  std::string source_id;
  double gain = 1.0;
};

// Root mean square of every sample, all channels together; 0.0 for an empty
// buffer or a result that is not finite.
double rms_level(const AudioBuffer& audio);

// The target level is the mean of the levels above 0; every source with a
// level above 0 is scaled by target / level. Sources without audio or
// silent count for nothing and stay as they are; a repeated id counts once.
// Returns the gains applied, in the order of `sources`; empty when no
// source has a level above 0 (then nothing changed). Nothing is clipped.
std::vector<AppliedGain> normalize_levels(const std::vector<LevelSource>& sources);

// normalize_levels with the sample store's records: the count before, each
// gain after, or a warning when nothing could be evened out.
void normalize_audio_levels(const std::vector<LevelSource>& sources);

}  // namespace qiro
