#pragma once

namespace qiro::tools {

// The `qiro` command-line companion. Returns the exit status: 0 success,
// 1 failure (one-line error on standard error), 2 usage error.
int run_cli(int argc, char** argv);

}  // namespace qiro::tools
