#pragma once
// `qiro export PROJECT.qiroproject -o OUT.qiro [--order 1|3|5|7]
// [--rate 44100|48000|96000] [--length pad|trim|stretch]
// [--normalize|--no-normalize] [--distance-gain]`
//
// Exports a saved project the way the application exports the loaded scene
// (export_scene): every source is loaded through the sample store
// (add_audio_to_project, then volume and mute restored on the registry),
// export names are the source names trimmed, positions are the registry's
// (reals), the listener spawn position is (0.0, 0.0, 0.0), muted sources
// are left out, and each layer is encoded at its source's volume (times its
// levelling gain when levels are normalised). The order is the project's
// export order unless --order is given; the other defaults are the export
// dialog's (core/export_settings.h).
//
// Relative audio paths in the project are taken relative to the project
// file's folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/cancellation.h"
#include "core/scene_render.h"
#include "tools/command_support.h"

namespace CLI {
class App;
}

namespace qiro::tools {

class ProgressReporter;

struct ExportOptions {
  std::filesystem::path project;
  std::string output;
  std::optional<int> order;        // none: the project's export order
  std::optional<int> sample_rate;  // none: the export dialog's rule
  std::string length_handling = "pad";
  bool normalize = true;
  bool distance_gain = false;
  // What is written: the .qiro file (as `qiro export`), or a render of it.
  RenderOptions render;
  // Stops the export when set; export_project then throws OperationCancelled.
  std::shared_ptr<CancelFlag> cancel;
};

// Loads the project and writes the file. Throws std::runtime_error with a
// one-line reason on failure: an unreadable project, a missing or
// unreadable audio file (named), an empty or repeated export name, an empty
// project, or the composition's own error text; std::invalid_argument for a
// head file that cannot be read (before the project is loaded);
// OperationCancelled when options.cancel was set.
void export_project(const ExportOptions& options, ProgressReporter& progress);

// The options `qiro export` and `qiro render` share: --rate, --length,
// --normalize/--no-normalize and --distance-gain.
void add_scene_options(CLI::App& app, const std::shared_ptr<ExportOptions>& options);

Subcommand add_export_command(CLI::App& parent);

}  // namespace qiro::tools
