// The ferryman program's command line (also `vq9 migrate`).
#pragma once

namespace ferryman {

// Parses the arguments (argv[0] names the program in usage messages), runs
// the migration and prints its report. Returns the exit status: 0, 1 (no
// matching files), 2 (usage), 3 (some file failed).
int command_line(int argc, char** argv);

}  // namespace ferryman
