// The usage handling the folder tools' programs share.
#pragma once

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "common/errors.h"

namespace tool_cli {

// Parses; help prints the help and gives 0, a usage error prints the help
// and "<name>: error: <what>" on standard error and gives the usage status.
// Returns -1 when the command is to run.
inline int parse(CLI::App& app, int argc, char** argv, const std::string& name) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << name << ": error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  return -1;
}

}  // namespace tool_cli
