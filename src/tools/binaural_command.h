#pragma once
// `qiro binaural IN.qiro -o OUT.wav [--hrtf FILE.sofa]`: the layers mixed by
// the codec facade (as QIROCodec::process mixes them: muted layers left out,
// peak limited to 0.99) and rendered by its binaural renderer (output peak
// 0.99) to a 2-channel 32-bit float WAV at the file's sample rate. Without
// --hrtf (or with "default") the synthetic head renders; with a SOFA file the
// measured head does, resampled to the file's rate, with filters fitted for
// the file's order up to 7 and its normalisation.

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
  std::string hrtf;  // a SOFA file; empty or "default" for the synthetic head
};

// Renders and writes the file. Throws on failure; no output file is left
// behind then.
void render_qiro_binaurally(const BinauralOptions& options);

Subcommand add_binaural_command(CLI::App& parent);

}  // namespace qiro::tools
