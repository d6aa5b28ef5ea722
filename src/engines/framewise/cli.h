// The video engine's command line: compress, decompress and verify.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace framewise {

// Runs the command named by args[0] with its operands and returns the exit
// status: 0 with the usage text for no arguments, 1 with the usage text for
// an unknown command. Result lines go to `out`, remarks to `err`. Errors of
// the operation (missing operands, unreadable or damaged files) are thrown
// to the caller unchanged; no output file is left behind by a failure.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text, ending with an empty line.
const std::string& usage_text();

}  // namespace framewise
