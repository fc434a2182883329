#pragma once
// The files a scene export can write besides the .qiro container, made from
// the same streamed layers the .qiro export writes (the composition
// builder's sources, converted to the export rate and brought to one length),
// so that every format holds the same scene:
//  - AmbiX: the sum of the layers exactly as `qiro ambix` converts the .qiro
//    file, byte for byte (ACN, SN3D with W at unit gain, 32-bit float
//    WAVE_FORMAT_EXTENSIBLE with channel mask 0, RF64 beyond 4 GiB; see
//    codec/ambix_conversion.h);
//  - binaural: that sum rendered for headphones as `qiro binaural` renders
//    the .qiro file (core/binaural_render.h), with the head chosen;
//  - loudspeakers: that sum decoded to a standard layout (stereo, 5.1, 7.1,
//    7.1.4; codec/speaker_layouts.h), at an order of at least 3, as 32-bit
//    float WAVE_FORMAT_EXTENSIBLE with the layout's channel mask.
//
// Each layer is encoded as the .qiro export encodes it (reduced to mono,
// SN3D, at its position, with the distance gain when asked), and the layers
// are rendered together block by block. A layer whose samples are a
// source's stored samples is read where it is; one that the builder made
// (resampled, stretched) has its mono signal kept in a scratch file beside
// the output while the render runs. Memory thus holds the stored sources,
// one converted layer and a few blocks, as the .qiro export does.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/audio_buffer.h"
#include "core/qiro/codec/binauralizer.h"
#include "integration/composition_builder.h"

namespace qiro {

enum class RenderFormat { Qiro, Ambix, Binaural, Speakers };

inline constexpr std::array<RenderFormat, 4> kRenderFormats{RenderFormat::Qiro, RenderFormat::Ambix,
                                                            RenderFormat::Binaural, RenderFormat::Speakers};

// "qiro", "ambix", "binaural", "speakers".
std::string_view render_format_name(RenderFormat format);

// The file a render writes: ".qiro" appended when the name does not end with
// it (as the .qiro export does), ".wav" for the WAV formats (any letter case
// counts there).
std::string render_file_name(const std::string& filename, RenderFormat format);

// The head of a binaural render: the SOFA file at `sofa_path`, or the default
// head (codec::default_hrtf_database) for an empty path, at `sample_rate`.
// Throws std::invalid_argument "Cannot read HRTF file {path}: {reason}".
std::shared_ptr<const codec::HRTFData> load_render_head(const std::string& sofa_path, int sample_rate);

struct RenderOptions {
  RenderFormat format = RenderFormat::Qiro;
  // Binaural: a SOFA file; empty for the default head. The head is read at
  // the render's rate when the render starts, and only its filters are kept
  // while the layers are rendered.
  std::string hrtf_path;
  // Loudspeakers: the layout's name ("stereo", "5.1", "7.1", "7.1.4").
  std::string layout = "5.1";
  // The integrated loudness (LUFS) the file is brought to, never above
  // -1 dBTP (core/loudness.h). Binaural and loudspeaker files are measured
  // on their own channels as they are written, then scaled in place. The
  // .qiro file and AmbiX are measured on the binaural render of the scene
  // with the head above (a pass that writes nothing), and that gain is given
  // to every layer: the ceiling then bounds the binaural render, not the
  // file's channels. Without a target the binaural file is scaled to a peak
  // of 0.99 and the others are left as encoded.
  std::optional<double> loudness_target_lufs;
};

// Whether a render of `options` uses the binaural head: a binaural file, and
// the loudness target of a .qiro or AmbiX file (measured on the binaural
// render).
bool uses_binaural_head(const RenderOptions& options);

// What a render is asked for by name, as `qiro render --format` takes it:
// "qiro", "ambix", "binaural", or "speakers:" and a layout's name.
std::vector<std::string> render_target_names();
// The format (and layout) of such a name; none for any other name.
std::optional<RenderOptions> parse_render_target(std::string_view name);

// Whether a layer's samples are a source's stored samples (held anyway).
using StoredSamplesTest = std::function<bool(const AudioBuffer& layer)>;

// What a written file holds, for the report after an export: its frames at
// its rate, its channels, and its peak (the largest absolute sample, 1.0 at
// full scale).
struct RenderSummary {
  std::uint64_t frames = 0;
  int sample_rate = 0;
  int channels = 0;
  double peak = 0.0;
  // "QIRO (.qiro)", "AmbiX WAV", "Binaural WAV" or "Loudspeaker WAV (5.1)".
  std::string format;
  // With a loudness target: the integrated loudness and true peak reached.
  std::optional<double> loudness_lufs;
  std::optional<double> true_peak_dbtp;
};

// A layered export function that writes `options.format` (AmbiX, binaural
// or loudspeakers) to render_file_name(filename) and returns that name. Layers the
// test does not recognise are kept in a scratch file while rendering; with
// no test, every layer is held in memory. Throws as the .qiro export does:
// std::invalid_argument for unusable arguments (checked before the file is
// touched), std::system_error when the file cannot be written; stops with
// OperationCancelled between blocks when the thread's cancel flag is set.
// A failure leaves no file. When it succeeds, `summary` (if given) describes
// the file.
LayeredExportFunction render_layers_function(RenderOptions options, StoredSamplesTest stored = {},
                                             std::shared_ptr<RenderSummary> summary = {});

// The .qiro export `write_qiro`, which also fills in `summary` when it
// succeeds. A layer's largest sample in the file is its mono signal's peak
// times the largest of its harmonics (and its distance gain), so the peak is
// measured on each layer's mono signal when the writer makes it.
LayeredExportFunction summarised_qiro_export(LayeredExportFunction write_qiro, std::shared_ptr<RenderSummary> summary);

// `write` (a layered export that applies no loudness target) with the
// loudness target of `options`: the binaural render of the layers with the
// head of `options` is measured first, without writing it (converted layers
// wait in a scratch file beside the output meanwhile), then `write` gets the
// layers each at its gain times the one gain that brings that render to the
// target within the ceiling. When `write` succeeds, `summary` (if given)
// also holds the loudness and true peak that render reaches. Without a
// target, `write` itself.
LayeredExportFunction binaural_loudness_export(RenderOptions options, StoredSamplesTest stored,
                                               std::shared_ptr<RenderSummary> summary, LayeredExportFunction write);

}  // namespace qiro
