/*
 * Implements `qiro render`. It collects the format, loudness, head and scene options, builds the
 * RenderOptions from them and hands everything to export_project with a progress reporter on
 * standard error. While the render runs, SignalsCancel turns SIGINT and SIGTERM into setting the
 * shared CancelFlag, and export_project reacts by throwing OperationCancelled. The command then
 * reports the failure, closes the progress line and exits with kExitCancelled instead of the usual
 * failure status.
 */
#include "tools/render_command.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/base/logging.h"
#include "core/export_settings.h"
#include "core/loudness.h"
#include "tools/export_command.h"
#include "tools/progress_reporter.h"

namespace qiro::tools {

namespace {

constexpr int kLowestOrder = 1;
constexpr int kHighestOrder = 7;

// The flag a signal sets while a render runs.
CancelFlag* signalled_flag = nullptr;

extern "C" void cancel_on_signal(int /*signal*/) {
  // Does nothing when no render is active; otherwise it only sets the flag.
  if (signalled_flag != nullptr) signalled_flag->cancel();
}

// Ctrl+C and SIGTERM set `flag` for the scope's life instead of ending the
// process, so the render can remove what it was writing.
class SignalsCancel {
 public:
  // The flag is published before the handlers are installed, so a signal never finds a null flag
  // while the handler is in place.
  explicit SignalsCancel(CancelFlag& flag) {
    signalled_flag = &flag;
    struct sigaction action {};
    action.sa_handler = cancel_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
  }
  // Restores the earlier handlers before clearing the flag pointer.
  ~SignalsCancel() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
    signalled_flag = nullptr;
  }
  SignalsCancel(const SignalsCancel&) = delete;
  SignalsCancel& operator=(const SignalsCancel&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace

Subcommand add_render_command(CLI::App& parent) {
  auto options = std::make_shared<ExportOptions>();
  auto format = std::make_shared<std::string>();
  auto loudness = std::make_shared<std::string>();
  CLI::App* app = parent.add_subcommand(
      "render",
      "Render a saved project (.qiroproject) to a .qiro file, an AmbiX WAV, a binaural (headphone) WAV or a "
      "loudspeaker WAV (stereo, 5.1, 7.1, 7.1.4)");
  app->add_option("project", options->project, "Project file (.qiroproject)")->required();
  app->add_option("--format", *format,
                  "qiro, ambix, binaural, speakers:stereo, speakers:5.1, speakers:7.1 or speakers:7.1.4")
      ->required()
      ->check(CLI::IsMember(render_target_names()));
  app->add_option("-o,--output", options->output, "Output file (\".qiro\" or \".wav\" is appended when missing)")
      ->required();
  app->add_option_function<int>(
         "--order", [options](const int& order) { options->order = order; },
         "Ambisonic order, 1 to 7 (default: the project's export order; loudspeakers decode at 3 or more)")
      ->check(CLI::Range(kLowestOrder, kHighestOrder));
  app->add_option(
      "--hrtf", options->render.hrtf_path,
      std::string(
          "binaural, and the loudness of .qiro and AmbiX: the head, a SOFA file (SimpleFreeFieldHRIR); default ") +
          codec::kDefaultSofaPath + " (MIT KEMAR), the synthetic head when that file is missing");
  add_scene_options(*app, options);
  app->add_option("--loudness", *loudness,
                  "off, even (even out the sources, the default), or -23, -16, -14: the file's integrated loudness "
                  "in LUFS, never above -1 dBTP (.qiro and AmbiX: that of the binaural render with the --hrtf head, "
                  "reached through every layer's gain)")
      ->check(CLI::IsMember(loudness_choice_names()));

  return {app, [options, format, loudness] {
            const std::string head = options->render.hrtf_path;
            // The target parsed from --format replaces the whole RenderOptions, so the --hrtf path
            // is saved first and put back afterwards. Dereferencing is sound because IsMember
            // already limited the option to the known names.
            options->render = *parse_render_target(*format);
            options->render.hrtf_path = head;
            // Without --loudness, --normalize/--no-normalize stand. "even" turns normalising on;
            // "off" and a numeric target turn it off, and a target also sets the LUFS level.
            if (!loudness->empty()) {
              const LoudnessChoice choice = *parse_loudness_choice(*loudness);
              options->normalize = choice.kind == LoudnessChoice::Kind::EvenOut;
              if (choice.kind == LoudnessChoice::Kind::Target)
                options->render.loudness_target_lufs = choice.target_lufs;
            }
            const ProgressReporter::Style style = ProgressReporter::style_for_stderr();
            // A bar redrawn in place would be broken up by ordinary log records.
            if (style == ProgressReporter::Style::Bar) log::set_level("", log::Level::Warning);
            // The registry only keeps positions here; that it cannot play is no news.
            log::set_level("core.audio_engine", log::Level::Error);
            ProgressReporter progress(std::cerr, style);
            // A fresh flag for each run, created before SignalsCancel so the handler always points
            // at a live flag. SignalsCancel is destroyed before progress.
            options->cancel = std::make_shared<CancelFlag>();
            const SignalsCancel signals(*options->cancel);
            bool cancelled = false;
            const int status = run_reporting_failures(
                "render",
                [&] {
                  try {
                    export_project(*options, progress);
                  } catch (const OperationCancelled&) {
                    cancelled = true;
                    // The bar's line is ended before rethrowing, so the failure text printed by
                    // run_reporting_failures starts on its own line.
                    progress.finish();
                    throw;
                  } catch (...) {
                    progress.finish();
                    throw;
                  }
                },
                "Cannot render " + options->project.string());
            // Cancellation overrides whatever failure status run_reporting_failures returned.
            return cancelled ? kExitCancelled : status;
          }};
}

}  // namespace qiro::tools
