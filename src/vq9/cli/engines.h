// The engine doors: subcommands that hand every remaining token to an
// engine's own command line and return its exit status.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vq9::cli {

using EngineEntry = std::function<int(const std::vector<std::string>& rest)>;

struct Engine {
  std::string subcommand;
  std::string module;
  std::string missing_prefix;  // the line's start when the engine is not in this build
  EngineEntry entry;           // empty: not part of this build
};

// The engine table, in the order the dispatcher tests the subcommands.
const std::vector<Engine>& engines();

// Runs the engine behind `subcommand` with `rest`; when it is not part of
// this build prints "<prefix>No module named '<module>')" on `err` and returns 1.
int run_engine(const std::string& subcommand, const std::vector<std::string>& rest, std::ostream& err);

}  // namespace vq9::cli
