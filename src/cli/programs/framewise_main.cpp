// The video engine as a program of its own: the command line of run_cli,
// with every error reported on standard error and the status of its code.
#include "cli/programs/program_main.h"
#include "engines/framewise/cli.h"

int main(int argc, char** argv) { return program_main::run_entry(argc, argv, framewise::run_cli); }
