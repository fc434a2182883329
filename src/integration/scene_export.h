#pragma once
// One scene export from start to file: the levels evened out (when asked),
// the composition built and written, and the progress figures reported on
// the way. The export dialog's worker thread and `qiro export` both run it.
//
// Everything it needs is read beforehand, on the caller's thread, into a
// SceneExportJob: each source's stored buffer and rate, its position, volume
// and export name, the listener, the settings and the store's converters and
// layered export. The routine then touches no store, registry or window, so
// the scene may change (or the window close) while it runs, and the file is
// the scene as it stood when the export was asked for.
//
// Each source's layer is encoded at one gain (scene_layer_gains): its volume,
// times its levelling gain when the settings ask to even out levels. Muted
// sources are left out of the file. The stored buffers are only read: an
// export never changes the audio the scene holds, and copies none of it.
//
// Threads: any thread; exports of the same buffers may run at once.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/base/cancellation.h"
#include "core/base/value.h"
#include "core/export_settings.h"
#include "core/scene_render.h"
#include "integration/composition_builder.h"

namespace qiro {

class TransparentSamplerBridge;

struct SceneExportSource {
  std::string id;
  std::string export_name;
  Value position;
  // Linear gain of the source's layer (1.0 unchanged).
  double volume = 1.0;
  // Left out of the file (solo does not matter to an export).
  bool muted = false;
  // The stored buffer itself (shared); nullptr skips the source as unknown.
  AudioBufferPtr audio;
  int sample_rate = 44100;
};

struct SceneExportJob {
  std::vector<SceneExportSource> sources;  // in export order
  // File name, order, normalisation, distance gain, length handling.
  ExportSettings settings;
  int sample_rate = 44100;
  Value listener_position = Value::tuple({0, 0, 0});
  AudioConverters converters;
  // Writes the .qiro file.
  LayeredExportFunction layered_export;
  // The file's format: the .qiro file, or a render of the same layers
  // (core/scene_render.h) in place of layered_export.
  RenderOptions render;
  // Set it (from any thread) to stop the export: nothing is left on disk.
  std::shared_ptr<CancelFlag> cancel;
};

// Percent and label, called on the export's thread.
using SceneExportProgress = std::function<void(int percent, const std::string& label)>;

struct SceneExportResult {
  bool written = false;
  std::string output_path;  // the file written, extension included
  std::string error;        // why nothing was written
  bool cancelled = false;   // stopped on request ("Cancelled"), nothing written
  RenderFormat format = RenderFormat::Qiro;
  RenderSummary file;  // what the written file holds
};

// The report of a written file, one fact a line: "File: {path}", "Format:
// {format} ({channels} channels, {rate} Hz)" (RenderSummary::format), "Duration: {m}:{ss.s}" and
// "Peak: {dB:.1f} dBFS" ("Peak: silent" for a silent file), and with a
// loudness target "Loudness: {lufs:.1f} LUFS, true peak {dbtp:.1f} dBTP"
// (for a file too short or silent to measure, "Loudness: none to measure
// (silent, or under 0.4 s); level left as it was").
std::string export_result_text(const SceneExportResult& result);

// Fills in each source's buffer and rate from the store's records (its
// "audio_data" and integer "sample_rate", 44100 without one) and the store's
// converters and layered export. Sources the store does not hold keep no
// buffer. Run it where the store is used (the GUI thread).
void read_stored_audio(const TransparentSamplerBridge& store, SceneExportJob& job);

// The gain each source's layer is encoded at, in the order of `sources`: its
// volume, times target level / its level when `normalize` is set (the levels
// measured over these sources, as the store's normalize_audio_levels
// measures them; a silent or unknown source keeps its volume). Reads the
// buffers and changes nothing. Every format the scene is exported to
// applies these gains.
std::vector<double> scene_layer_gains(const std::vector<SceneExportSource>& sources, bool normalize);

// Reports 10 "Preparing sources...", measures the levels when the settings
// ask for it, reports 30 "Creating spatial mix...", then one figure per
// source stage from the composition builder. The sources that are not muted
// are exported, each at its gain. The final figure belongs to the caller,
// which knows how it words success and failure. Never throws. A cancel stops
// it between steps, chunks and blocks, with nothing written.
SceneExportResult export_scene(const SceneExportJob& job, const SceneExportProgress& progress);

// The reason an export of sources that are all muted gives.
inline constexpr std::string_view kAllSourcesMutedError = "Every source is muted: nothing to export";

}  // namespace qiro
