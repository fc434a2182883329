/*
 * Program entry: returns the status that run_main gives for the command line.
 */
#include "app_main.h"

int main(int argc, char** argv) { return qiro::app::run_main(argc, argv); }
