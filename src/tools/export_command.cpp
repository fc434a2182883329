/*
 * Exports a saved project to a .qiro file without the application window. The project JSON is
 * read, and its sources are loaded into a HeadlessScene through scene_sources_of, with hooks that
 * report progress, check for cancellation and turn a missing or failed file into an error. A
 * SceneExportJob is then built from the scene's sources, the chosen order and rate, and the stored
 * audio, and export_scene carries the progress on to completion. add_export_command registers the
 * options and a run function that sets log levels for the progress display before exporting.
 */
#include "tools/export_command.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "core/base/atomic_file.h"
#include "core/base/failure_reasons.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/export_settings.h"
#include "core/project.h"
#include "integration/scene_export.h"
#include "integration/scene_project.h"
#include "tools/headless_scene.h"
#include "tools/progress_reporter.h"

namespace qiro::tools {

namespace {

Logger& logger() { return get_logger("tools.export_command"); }

// Loading takes the progress from 0 to this figure; the export goes on from there.
constexpr int kLoadingProgressEnd = kExportProgressPreparing;

QIROProject read_project(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("Project file not found: " + path.string());
  QIROProject project;
  try {
    // Any parse failure is rethrown with the project path in front of the original message.
    project.from_dict(json_loads(read_file(path)));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Cannot read project {}: {}", path.string(), e.what()));
  }
  return project;
}

// Loads every project source into the scene as a project load does, in
// order, with the files decoded in parallel.
void load_sources(const QIROProject& project, const std::filesystem::path& project_path, HeadlessScene& scene,
                  ProgressReporter& progress) {
  const int count = static_cast<int>(project.sources.size());
  QIROProject located = project;
  // The copy is given the path the project was read from, so scene_sources_of resolves relative
  // source paths from its folder.
  located.filepath = project_path.string();
  const std::vector<SceneSourceToLoad> files = scene_sources_of(located);
  SceneLoadHooks hooks;
  hooks.reaching = [&](std::size_t i) {
    // Cancellation is checked as each source is reached, before its progress is shown.
    throw_if_cancelled();
    const int index = static_cast<int>(i);
    // Loading spreads over 0..kLoadingProgressEnd: with 4 sources, the third (i = 2) starts at
    // half of it. count is nonzero whenever a source is reached.
    progress.update(index * kLoadingProgressEnd / count,
                    fmt::format("Loading: {} ({}/{})", project.sources[i].name, index + 1, count));
  };
  hooks.locate_missing = [&](std::size_t i) -> std::optional<std::string> {
    const std::string& path = files[i].filepath;
    // No replacement path is ever offered: a missing file fails the export with its path, or with
    // reason::no_file_path() when the path is empty.
    throw std::runtime_error(fmt::format("Audio file not found: {} (source '{}')",
                                         path.empty() ? reason::no_file_path() : path, project.sources[i].name));
  };
  hooks.added = [&](std::size_t i, const std::optional<std::string>& id) {
    // An empty id means the file did not load; the scene's last load error gives the reason.
    if (!id) {
      throw std::runtime_error(fmt::format("Cannot load audio file {} (source '{}'): {}", files[i].filepath,
                                           project.sources[i].name, scene.last_load_error()));
    }
    return true;
  };
  scene.scene().load(files, hooks);
}

// The export's sources in scene order, as the export dialog reads them.
std::vector<SceneExportSource> export_sources(HeadlessScene& scene) {
  const std::vector<SceneSource>& listed = scene.scene().sources();
  std::vector<ExportNameRequest> requests;
  for (const SceneSource& source : listed) requests.push_back({source.name, source.name, !source.muted});
  const ExportNames names = resolve_export_names(requests);
  // Names are resolved for all sources together; a conflict among them fails the export.
  if (names.error) throw std::runtime_error(names.error->message);

  std::vector<SceneExportSource> sources;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    SceneExportSource source;
    source.id = listed[index].id;
    // names.names is indexed like the requests, so index matches the scene's order.
    source.export_name = names.names[index];
    source.position = position_value(listed[index].position);
    source.volume = listed[index].volume;
    source.muted = listed[index].muted;
    sources.push_back(std::move(source));
  }
  return sources;
}

// The order asked for, or the project's when it is one the export offers.
int export_order(const ExportOptions& options, const QIROProject& project) {
  // The command-line order wins; then the project's saved order when the export offers it;
  // otherwise the default order, with a warning.
  if (options.order) return *options.order;
  const std::int64_t saved = project.settings.export_order;
  if (const std::optional<int> order = offered_export_order(saved)) return *order;
  const int order = ExportSettings{}.order;
  logger().warning("The project's export order {} is not one of 1, 3, 5, 7: exporting at order {}", saved, order);
  return order;
}

int export_sample_rate(const ExportOptions& options, HeadlessScene& scene) {
  if (options.sample_rate) return *options.sample_rate;
  // Chosen from the loaded samples; the log shows 0 when no source rate is known.
  const ExportSampleRateChoice choice = default_export_sample_rate(scene.store().loaded_samples());
  logger().info("Auto-detected sample rate: {} Hz (from source max: {} Hz)", choice.sample_rate,
                choice.source_max_rate.value_or(0));
  return choice.sample_rate;
}

}  // namespace

void export_project(const ExportOptions& options, ProgressReporter& progress) {
  const CancelScope cancel_scope(options.cancel.get());
  // A head file that cannot be read fails the command before anything is loaded.
  if (uses_binaural_head(options.render) && !options.render.hrtf_path.empty())
    (void)load_render_head(options.render.hrtf_path, options.sample_rate.value_or(48000));
  const QIROProject project = read_project(options.project);
  HeadlessScene scene;
  load_sources(project, options.project, scene, progress);

  SceneExportJob job;
  job.sources = export_sources(scene);
  if (job.sources.empty()) throw std::runtime_error(std::string(kNoSourcesMessage));
  job.settings.filename = options.output;
  job.settings.order = export_order(options, project);
  job.settings.normalize = options.normalize;
  job.settings.distance_gain = options.distance_gain;
  job.settings.length_handling = options.length_handling;
  job.sample_rate = export_sample_rate(options, scene);
  // The listener is at the origin, so source positions are used as stored.
  job.listener_position = Value::position(0.0, 0.0, 0.0);
  // Fills the job's audio from what the headless scene's store loaded.
  read_stored_audio(scene.store(), job);
  job.render = options.render;
  job.cancel = options.cancel;
  logger().info("Exporting {} sources to {}", job.sources.size(), options.output);

  const SceneExportResult result =
      export_scene(job, [&](int percent, const std::string& label) { progress.update(percent, label); });
  // Cancellation surfaces as OperationCancelled; any other unwritten result throws its error text.
  if (result.cancelled) throw OperationCancelled();
  if (!result.written) throw std::runtime_error(result.error);
  progress.update(kExportProgressDone, "Export complete");
  progress.finish();
}

void add_scene_options(CLI::App& app, const std::shared_ptr<ExportOptions>& options) {
  // --rate is only accepted when it is one of kExportSampleRates, and it sets sample_rate only
  // when given, which leaves auto-detection in place otherwise.
  app.add_option_function<int>(
         "--rate", [options](const int& rate) { options->sample_rate = rate; },
         "Export sample rate (default: the lowest of 44100, 48000, 96000 at or above the fastest source)")
      ->check(CLI::IsMember(std::vector<int>(kExportSampleRates.begin(), kExportSampleRates.end())));
  app.add_option("--length", options->length_handling, "Aligning sources of different length (default pad)")
      ->check(CLI::IsMember(std::vector<std::string>(kExportLengthHandlings.begin(), kExportLengthHandlings.end())));
  // "!--no-normalize" makes --no-normalize set the same flag to false.
  app.add_flag("--normalize,!--no-normalize", options->normalize, "Even out source levels first (default on)");
  app.add_flag("--distance-gain", options->distance_gain, "Apply distance-based gain (default off)");
}

Subcommand add_export_command(CLI::App& parent) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* app = parent.add_subcommand(
      "export", "Export a saved project (.qiroproject) to a .qiro file, as the application's export dialog does");
  app->add_option("project", options->project, "Project file (.qiroproject)")->required();
  app->add_option("-o,--output", options->output, "Output .qiro file (\".qiro\" is appended when missing)")->required();
  app->add_option_function<int>(
         "--order", [options](const int& order) { options->order = order; },
         "Ambisonic order (default: the project's export order)")
      ->check(CLI::IsMember(std::vector<int>(kExportOrders.begin(), kExportOrders.end())));
  add_scene_options(*app, options);

  return {app, [options] {
            // The progress style depends on where standard error goes; a redrawn bar needs
            // ordinary log records held back to warnings.
            const ProgressReporter::Style style = ProgressReporter::style_for_stderr();
            // A bar redrawn in place would be broken up by ordinary log records.
            if (style == ProgressReporter::Style::Bar) log::set_level("", log::Level::Warning);
            // The registry only keeps positions here; that it cannot play is no news.
            log::set_level("core.audio_engine", log::Level::Error);
            ProgressReporter progress(std::cerr, style);
            return run_reporting_failures("export", [&] {
              if (options->length_handling == "stretch") {
                logger().warning("Time-stretching is experimental and can degrade audio quality");
              }
              try {
                export_project(*options, progress);
              } catch (...) {
                // The progress display is finished before rethrowing, so the failure line written
                // by run_reporting_failures starts on a line of its own.
                progress.finish();
                throw;
              }
            });
          }};
}

}  // namespace qiro::tools
