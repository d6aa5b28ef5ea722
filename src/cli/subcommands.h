// The subcommand table of `vq9`: each word with its help text, the options
// it registers and the function that runs it, or, for an engine door, the
// engine behind it. The parser, the help listing and the dispatch all read
// this one table.
//
// Adding a subcommand: one entry in subcommands.cpp (its options function
// and its run function); adding an engine: set `entry` in its door.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.h"

namespace CLI {
class App;
}

namespace vq9::cli {

class OptionSet;

// An engine's command line: the tokens after the subcommand word, the
// streams it reports on, its exit status.
using EngineEntry = int (*)(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err);

// A subcommand that hands every remaining token to an engine.
struct Door {
  const char* rest_help = nullptr;       // the help text of the remaining tokens
  const char* module = nullptr;          // named when the engine is not in this build
  const char* missing_prefix = nullptr;  // the error line's start in that case
  EngineEntry entry = nullptr;           // nullptr: not part of this build
};

struct Subcommand {
  const char* word = nullptr;
  const char* help = "";
  void (*options)(OptionSet& set, CLI::App* app) = nullptr;  // registers its arguments
  int (*run)(const Args& args) = nullptr;                    // the exit status
  Door door;                                                 // set for engine doors
  bool is_door() const { return door.module != nullptr; }
};

// The table in the order of the help listing.
const std::vector<Subcommand>& subcommands();
const Subcommand* find_subcommand(std::string_view word);

// Runs the parsed subcommand and returns its exit status. An engine door
// whose engine is not in this build prints "<prefix>No module named
// '<module>')" on `err` and returns kUnavailable's status; a word with nothing to run
// is an error too, never a silent success.
int dispatch(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace vq9::cli
