/*
 * Entry point of the qiro command-line tool; run_cli does the work.
 */
#include "tools/cli.h"

int main(int argc, char** argv) { return qiro::tools::run_cli(argc, argv); }
