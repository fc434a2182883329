/*
 * Builds the `qiro` command-line parser, registers each subcommand, parses the arguments and runs
 * the one chosen, mapping parse outcomes to exit codes.
 */
#include "tools/cli.h"

#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/base/logging.h"
#include "tools/ambix_command.h"
#include "tools/binaural_command.h"
#include "tools/export_command.h"
#include "tools/info_command.h"
#include "tools/render_command.h"

namespace qiro::tools {

int run_cli(int argc, char** argv) {
  CLI::App app{"qiro - inspect and convert QIRO spatial audio files"};
  app.set_version_flag("--version", "qiro 2.0");
  // At most one subcommand; none is allowed and prints the help.
  app.require_subcommand(0, 1);
  const std::vector<Subcommand> commands{add_info_command(app), add_ambix_command(app), add_binaural_command(app),
                                         add_export_command(app), add_render_command(app)};
  // Log records go to standard error so standard output stays clean.
  log::setup_logging({log::Console::Stderr, /*to_file=*/false});
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the usage error; a zero code (help or version)
    // stays 0, and any other becomes the usage code 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  for (const Subcommand& command : commands) {
    // Runs the first registered subcommand that was parsed and returns its status.
    if (command.app->parsed()) return command.run();
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
  }
  return 0;
}

}  // namespace qiro::tools
