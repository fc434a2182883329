#pragma once
// `qiro binaural IN.qiro -o OUT.wav [--hrtf FILE.sofa]`: the layers mixed as
// the codec facade mixes them (muted layers left out, each at its
// "current_gain") and rendered by the binaural renderer to a 2-channel 32-bit
// float WAV at the file's rate, its peak at 0.99. The file is read and
// rendered block by block (core/binaural_render.h), so memory stays small
// whatever the scene's length.
//
// The head: the SOFA file given, or by default the MIT KEMAR set of
// libmysofa1 (codec::kDefaultSofaPath), the synthetic head when that file is
// missing. A measured head is resampled to the file's rate, with filters
// fitted for the file's order up to 7 and its normalisation; the synthetic
// one renders up to order 3.

#include <filesystem>
#include <string>

#include "tools/command_support.h"

namespace CLI {
class App;
}

namespace qiro::tools {

struct BinauralOptions {
  std::filesystem::path input;
  std::filesystem::path output;
  std::string hrtf;  // a SOFA file; empty or "default" for the default head
};

// Renders and writes the file. Throws on failure; no output file is left
// behind then.
void render_qiro_binaurally(const BinauralOptions& options);

Subcommand add_binaural_command(CLI::App& parent);

}  // namespace qiro::tools
