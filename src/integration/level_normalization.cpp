/*
 * Measures each source's RMS level and derives gains that bring every audible source to the mean
 * of those levels. level_gains only reads, logged_level_gains adds the store's log records around
 * it, and normalize_levels and normalize_audio_levels then pass the gains to scale_buffers, which
 * scales each measured buffer in place through scale_in_place.
 */
#include "integration/level_normalization.h"

#include <algorithm>
#include <cmath>

#include "core/base/logging.h"

namespace qiro {

double rms_level(const AudioBuffer& audio) {
  const std::size_t n = audio.sample_count();
  if (n == 0) return 0.0;
  const auto storage = audio.storage();
  double sum = 0.0;
  // Reads the published storage from the buffer's offset as doubles or floats by sample type; n
  // counts every sample of every channel, so all channels share one sum.
  if (audio.sample_type() == SampleType::Float64) {
    const double* p = storage->f64() + audio.storage_offset();
    for (std::size_t i = 0; i < n; ++i) sum += p[i] * p[i];
  } else {
    const float* p = storage->f32() + audio.storage_offset();
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(p[i]) * p[i];
  }
  // Example: samples 0.5 and -0.5 give sum 0.5 over n = 2, so the level is sqrt(0.25) = 0.5.
  const double level = std::sqrt(sum / static_cast<double>(n));
  return std::isfinite(level) ? level : 0.0;
}

std::vector<AppliedGain> level_gains(const std::vector<LevelSource>& sources) {
  // Each id once, at its first place.
  std::vector<const LevelSource*> unique;
  for (const LevelSource& source : sources) {
    // A linear scan over the kept pointers, so the first source with an id is the one measured and
    // a later duplicate's buffer is ignored.
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const LevelSource* kept) { return kept->source_id == source.source_id; });
    if (!seen) unique.push_back(&source);
  }

  std::vector<double> levels;
  double sum = 0.0;
  int counted = 0;
  for (const LevelSource* source : unique) {
    levels.push_back(source->audio ? rms_level(*source->audio) : 0.0);
    if (levels.back() > 0.0) {
      sum += levels.back();
      ++counted;
    }
  }
  // With no audible source the empty result makes scale_buffers do nothing and logged_level_gains
  // warn.
  if (counted == 0) return {};

  // Example: levels 0.2, 0.4 and a silent 0.0 give target 0.3 (the silent source adds to neither
  // sum nor count), so the gains are 1.5 and 0.75.
  const double target = sum / counted;
  std::vector<AppliedGain> gains;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (levels[i] > 0.0) gains.push_back({unique[i]->source_id, target / levels[i]});
  }
  return gains;
}

std::vector<AppliedGain> logged_level_gains(const std::vector<LevelSource>& sources) {
  if (sources.empty()) return {};
  // The store's own operation: its records keep the store's logger name.
  Logger& logger = get_logger("integration.sampler_bridge");
  logger.info("Normalizing audio levels for {} sources", sources.size());
  std::vector<AppliedGain> gains = level_gains(sources);
  if (gains.empty()) {
    logger.warning("No audio data to normalize");
    return gains;
  }
  for (const auto& [id, gain] : gains) logger.debug("Normalized '{}': gain={:.2f}", id, gain);
  logger.info("Audio level normalization complete");
  return gains;
}

namespace {

void scale_buffers(const std::vector<LevelSource>& sources, const std::vector<AppliedGain>& gains) {
  for (const AppliedGain& gain : gains) {
    const auto source = std::find_if(sources.begin(), sources.end(),
                                     [&](const LevelSource& s) { return s.source_id == gain.source_id; });
    // find_if returns the first source with the id, the same one level_gains measured; a gain
    // exists only for a level above 0, so that source has audio.
    source->audio->scale_in_place(gain.gain);
  }
}

}  // namespace

std::vector<AppliedGain> normalize_levels(const std::vector<LevelSource>& sources) {
  std::vector<AppliedGain> gains = level_gains(sources);
  scale_buffers(sources, gains);
  return gains;
}

void normalize_audio_levels(const std::vector<LevelSource>& sources) {
  scale_buffers(sources, logged_level_gains(sources));
}

}  // namespace qiro
