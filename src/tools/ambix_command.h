#pragma once
// `qiro ambix IN.qiro -o OUT.wav [--layer NAME]`: the sum of every layer (or
// of one) converted to AmbiX (ACN, SN3D, no Condon-Shortley phase, azimuth
// counter-clockwise; see ambix_conversion.h) and written as a 32-bit float
// WAVE_FORMAT_EXTENSIBLE file with channel mask 0 (RF64 beyond 4 GiB; see
// extensible_wav.h) with (order + 1)^2 channels at the file's rate.

#include <filesystem>
#include <optional>
#include <string>

#include "tools/command_support.h"

namespace CLI {
class App;
}

namespace qiro::tools {

struct AmbixOptions {
  std::filesystem::path input;
  std::filesystem::path output;
  std::optional<std::string> layer;  // none: every layer
};

// Converts and writes the file. Throws on failure (a missing or unreadable
// input, an unknown layer, an output that cannot be written); no output
// file is left behind then.
void convert_qiro_to_ambix(const AmbixOptions& options);

Subcommand add_ambix_command(CLI::App& parent);

}  // namespace qiro::tools
