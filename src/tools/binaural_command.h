#pragma once
// `qiro binaural IN.qiro -o OUT.wav`: the layers mixed by the codec facade
// (as QIROCodec::process mixes them: muted layers left out, peak limited to
// 0.99) and rendered by its binaural renderer (synthetic head model, output
// peak 0.99) to a 2-channel 32-bit float WAV at the file's sample rate.

#include <filesystem>

#include "tools/command_support.h"

namespace CLI {
class App;
}

namespace qiro::tools {

struct BinauralOptions {
  std::filesystem::path input;
  std::filesystem::path output;
};

// Renders and writes the file. Throws on failure; no output file is left
// behind then.
void render_qiro_binaurally(const BinauralOptions& options);

Subcommand add_binaural_command(CLI::App& parent);

}  // namespace qiro::tools
