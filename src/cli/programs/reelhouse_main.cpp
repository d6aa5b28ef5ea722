// The media-container engine as a program of its own: the same command line
// that `vq9 media` reaches. An error the command line does not handle ends
// the program with its message and the exit status of its code.
#include "cli/programs/program_main.h"
#include "engines/reelhouse/reelhouse.h"

int main(int argc, char** argv) { return program_main::run_entry(argc, argv, reelhouse::run_cli); }
