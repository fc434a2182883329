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
//    the .qiro file (core/binaural_render.h), with the head chosen.
//
// Each layer is encoded as the .qiro export encodes it (reduced to mono,
// SN3D, at its position, with the distance gain when asked), and the layers
// are rendered together block by block. A layer whose samples are a
// source's stored samples is read where it is; one that the builder made
// (resampled, stretched) has its mono signal kept in a scratch file beside
// the output while the render runs. Memory thus holds the stored sources,
// one converted layer and a few blocks, as the .qiro export does.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/audio_buffer.h"
#include "core/qiro/codec/binauralizer.h"
#include "integration/composition_builder.h"

namespace qiro {

enum class RenderFormat { Qiro, Ambix, Binaural };

inline constexpr std::array<RenderFormat, 3> kRenderFormats{RenderFormat::Qiro, RenderFormat::Ambix,
                                                            RenderFormat::Binaural};

// "qiro", "ambix", "binaural".
std::string_view render_format_name(RenderFormat format);
std::optional<RenderFormat> parse_render_format(std::string_view name);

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
};

// Whether a layer's samples are a source's stored samples (held anyway).
using StoredSamplesTest = std::function<bool(const AudioBuffer& layer)>;

// A layered export function that writes `options.format` (AmbiX or
// binaural) to render_file_name(filename) and returns that name. Layers the
// test does not recognise are kept in a scratch file while rendering; with
// no test, every layer is held in memory. Throws as the .qiro export does:
// std::invalid_argument for unusable arguments (checked before the file is
// touched), std::system_error when the file cannot be written; stops with
// OperationCancelled between blocks when the thread's cancel flag is set.
// A failure leaves no file.
LayeredExportFunction render_layers_function(RenderOptions options, StoredSamplesTest stored = {});

}  // namespace qiro
