/*
 * Runs one scene export on data gathered beforehand. export_scene drops muted sources, pins a view
 * of each remaining buffer, works out each layer's gain with scene_layer_gains, and hands the
 * sources to compose. compose drives a CompositionBuilder whose writer is either the .qiro export
 * or a render of the same layers. read_stored_audio is the only part that reads the store, and it
 * must run before export_scene, on the store's thread. Progress goes through a wrapper that checks
 * for a cancel first, so every report is also a cancel point, and every failure comes back as a
 * SceneExportResult rather than an exception.
 */
#include "integration/scene_export.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "integration/level_normalization.h"
#include "integration/sampler_bridge.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("integration.scene_export"); }

// The builder's record of one source.
Value builder_record(const SceneExportSource& source, double gain) {
  // The gain here is the final layer gain from scene_layer_gains, which is not always the source's
  // volume alone.
  return Value(ValueMap{{"id", Value(source.id)},
                        {"position", source.position},
                        {"export_name", Value(source.export_name)},
                        {"gain", Value(gain)}});
}

// Each source's samples as they are now. The layers are converted while the
// file is written, so the export holds its own view of every buffer (sharing
// its samples, not copying them): storage published later (a level change
// made in place) does not reach the file.
std::vector<SceneExportSource> pinned(std::vector<SceneExportSource> sources) {
  for (SceneExportSource& source : sources) {
    // A full-length slice is a new view over the same storage, so stored_samples_test still
    // recognises it; a source without a buffer stays null and the lookup treats it as unknown.
    if (source.audio) source.audio = source.audio->slice(0, source.audio->frames());
  }
  return sources;
}

// Recognises layers that are a source's stored samples (shared, not copied).
StoredSamplesTest stored_samples_test(const std::vector<SceneExportSource>& sources) {
  // The storages come from the buffers passed in, which export_scene has already pinned; a layer
  // matches when it shares one of these storages, whatever part of it the layer covers.
  std::vector<std::shared_ptr<const SampleStorage>> stored;
  for (const SceneExportSource& source : sources)
    if (source.audio) stored.push_back(source.audio->storage());
  return [stored = std::move(stored)](const AudioBuffer& layer) {
    const auto storage = layer.storage();
    return std::find(stored.begin(), stored.end(), storage) != stored.end();
  };
}

// written stays false, and the job's format is kept so that the caller can word the failure for
// the format that was asked for.
SceneExportResult failed(const SceneExportJob& job, std::string error, bool cancelled = false) {
  SceneExportResult result;
  result.error = std::move(error);
  result.cancelled = cancelled;
  result.format = job.render.format;
  return result;
}

// The sources that go into the file, in order; muted ones are logged and left out.
std::vector<SceneExportSource> exported_sources(const SceneExportJob& job) {
  std::vector<SceneExportSource> exported;
  for (const SceneExportSource& source : job.sources) {
    if (source.muted) {
      logger().info("Source '{}' is muted: not exported", source.export_name);
      continue;
    }
    exported.push_back(source);
  }
  return exported;
}

// Writes the file of `sources` (those exported), each at its gain; the
// progress figures count these sources only.
SceneExportResult compose(const SceneExportJob& job, const std::vector<SceneExportSource>& sources,
                          const std::vector<double>& gains, const SceneExportProgress& progress) {
  const int count = static_cast<int>(sources.size());
  // The builder looks sources up by id; it gets the buffers read at Export.
  StoredAudioLookup lookup = [&sources](const std::string& id) -> std::optional<StoredAudio> {
    for (const SceneExportSource& source : sources) {
      if (source.id != id) continue;
      if (!source.audio) return std::nullopt;
      return StoredAudio{source.audio, source.sample_rate};
    }
    return std::nullopt;
  };
  SceneExportResult result;
  result.format = job.render.format;
  // The writer fills this summary as it writes; it is copied into the result only when the build
  // succeeds.
  const auto summary = std::make_shared<RenderSummary>();
  // A loudness target for the .qiro file is met through its layers' gains.
  const LayeredExportFunction writer =
      job.render.format == RenderFormat::Qiro
          ? binaural_loudness_export(job.render, stored_samples_test(sources), summary,
                                     summarised_qiro_export(job.layered_export, summary))
          : render_layers_function(job.render, stored_samples_test(sources), summary);
  // Wraps the chosen writer to remember the path it returns; the path is cleared again below when
  // the build fails after writing.
  LayeredExportFunction exporter = [&](const StreamedLayers& layers, const std::string& filename,
                                       const LayerPositionMap& positions, const ValueMap& metadata, int order,
                                       int sample_rate, bool distance_gain) {
    result.output_path = writer(layers, filename, positions, metadata, order, sample_rate, distance_gain);
    return result.output_path;
  };
  CompositionBuilder builder(std::move(lookup), job.converters, std::move(exporter));

  CompositionRequest request;
  request.sources.reserve(sources.size());
  // gains must run parallel to sources, so gains[i] belongs to sources[i], as scene_layer_gains
  // returns them.
  for (std::size_t i = 0; i < sources.size(); ++i) request.sources.push_back(builder_record(sources[i], gains[i]));
  request.filename = job.settings.filename;
  request.order = job.settings.order;
  request.sample_rate = job.sample_rate;
  request.listener_position = job.listener_position;
  request.distance_gain = job.settings.distance_gain;
  request.length_handling = job.settings.length_handling;
  // Here progress is export_scene's report, so a cancel set during the build throws out of
  // builder.build at the next stage.
  request.progress_callback = [&](int index, const std::string& name, const std::string& stage) {
    progress(export_source_progress(index, count), export_source_progress_text(stage, name, index, count));
  };
  result.written = builder.build(request);
  if (result.written) {
    result.file = *summary;
  } else {
    result.error = builder.last_error();
    result.output_path.clear();
  }
  return result;
}

}  // namespace

std::string export_result_text(const SceneExportResult& result) {
  const RenderSummary& file = result.file;
  // A zero sample rate gives a duration of 0:00.0 rather than a division by zero.
  const double seconds = file.sample_rate > 0 ? static_cast<double>(file.frames) / file.sample_rate : 0.0;
  // In tenths of a second first, so that 59.96 s reads 1:00.0.
  const long long tenths = std::llround(seconds * 10.0);
  // A peak of 0.5 reads -6.0 dBFS; a peak of zero reads silent rather than taking log10 of it.
  const std::string peak =
      file.peak > 0 ? fmt::format("{:.1f} dBFS", 20.0 * std::log10(file.peak)) : std::string("silent");
  std::string loudness;
  // The loudness line appears only when the summary holds both a loudness and a true peak.
  if (file.loudness_lufs && file.true_peak_dbtp) {
    // Loudness is gated over 400 ms blocks: a silent or shorter file has none,
    // and keeps its level.
    loudness =
        std::isfinite(*file.loudness_lufs)
            ? fmt::format("\nLoudness: {:.1f} LUFS, true peak {:.1f} dBTP", *file.loudness_lufs, *file.true_peak_dbtp)
            : std::string("\nLoudness: none to measure (silent, or under 0.4 s); level left as it was");
  }
  return fmt::format("File: {}\nFormat: {} ({} channels, {} Hz)\nDuration: {}:{:04.1f}\nPeak: {}{}", result.output_path,
                     file.format, file.channels, file.sample_rate, tenths / 600,
                     static_cast<double>(tenths % 600) / 10.0, peak, loudness);
}

void read_stored_audio(const TransparentSamplerBridge& store, SceneExportJob& job) {
  // One copy of the records is taken, so every source is looked up in the same state of the store.
  const OrderedMap<std::string, ValueMap> samples = store.loaded_samples();
  for (SceneExportSource& source : job.sources) {
    const ValueMap* record = samples.get(source.id);
    source.audio = record != nullptr ? sample_record::audio_data(*record) : nullptr;
    // The rate is reset on every call, so a source with no record, or no sample_rate entry, gets
    // 44100 whatever it held before.
    source.sample_rate = 44100;
    if (record != nullptr) {
      if (const auto rate = sample_record::sample_rate(*record)) source.sample_rate = static_cast<int>(*rate);
    }
  }
  job.converters = store.audio_converters();
  job.layered_export = store.layered_export();
}

std::vector<double> scene_layer_gains(const std::vector<SceneExportSource>& sources, bool normalize) {
  std::vector<double> gains;
  gains.reserve(sources.size());
  // Without normalisation each gain is simply the source's volume.
  for (const SceneExportSource& source : sources) gains.push_back(source.volume);
  if (!normalize) return gains;

  std::vector<LevelSource> levels;
  levels.reserve(sources.size());
  for (const SceneExportSource& source : sources) levels.push_back({source.id, source.audio});
  // Each levelling gain multiplies the volume of every source with that id, and a source missing
  // from the results keeps its volume; a volume of 0.5 with a levelling gain of 2 gives 1.0.
  for (const AppliedGain& level : logged_level_gains(levels)) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].id == level.source_id) gains[i] *= level.gain;
    }
  }
  return gains;
}

SceneExportResult export_scene(const SceneExportJob& job, const SceneExportProgress& progress) {
  // Makes the job's cancel flag the one that throw_if_cancelled checks while this export runs.
  const CancelScope cancel_scope(job.cancel.get());
  const SceneExportProgress report = [&progress](int percent, const std::string& label) {
    // The cancel check comes before the callback, so cancellation is checked at each report even
    // when no progress callback is set.
    throw_if_cancelled();
    if (progress) progress(percent, label);
  };
  try {
    report(kExportProgressPreparing, std::string(kExportPreparingText));
    const std::vector<SceneExportSource> sources = pinned(exported_sources(job));
    // An empty job is not reported as all muted; it goes on to the builder with no sources.
    if (sources.empty() && !job.sources.empty()) {
      logger().error("{}", kAllSourcesMutedError);
      return failed(job, std::string(kAllSourcesMutedError));
    }
    const std::vector<double> gains = scene_layer_gains(sources, job.settings.normalize);
    report(kExportProgressMixing, std::string(kExportMixingText));
    return compose(job, sources, gains, report);
  } catch (const OperationCancelled& e) {
    logger().info("Export cancelled");
    return failed(job, e.what(), true);
  } catch (const std::exception& e) {
    logger().exception("Export error: {}", e.what());
    return failed(job, e.what());
  } catch (...) {
    logger().error("Export error: unknown error");
    return failed(job, "unknown error");
  }
}

}  // namespace qiro
