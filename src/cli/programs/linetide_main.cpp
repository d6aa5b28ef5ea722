// Benchmark and round-trip check of the generic log codec on one log file:
//   linetide INPUT [XZ_PRESET [MAX_LINES]]      (MAX_LINES 0: the whole file)
// Exit status 0 when the decoded bytes equal the input, 2 on a mismatch, 1 on
// bad arguments or an error.
#include <iostream>

#include "codecs/linetide/linetide.h"

int main(int argc, char** argv) { return linetide::main_entry(argc, argv, std::cout, std::cerr); }
