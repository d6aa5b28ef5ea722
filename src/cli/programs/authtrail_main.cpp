// Benchmark and round-trip check of the sshd log codec on one log file:
//   authtrail [LOG [TEMPLATE_CSV [XZ_PRESET]]]  (an empty TEMPLATE_CSV: no templates)
// Exit status 0 when the decoded bytes equal the input, 2 on a mismatch, 1 on
// bad arguments or an error.
#include <iostream>

#include "codecs/authtrail/authtrail.h"

int main(int argc, char** argv) { return authtrail::main_entry(argc, argv, std::cout, std::cerr); }
