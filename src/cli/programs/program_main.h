// What the programs' mains share: running one command-line entry (the
// arguments after the program name; an error it lets through ends the
// program with "error: <message>" and the exit status of its code), and
// reporting a failure by its kind.
#pragma once

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace program_main {

using Entry = int (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

inline int run_entry(int argc, char** argv, Entry entry) {
  vq9::install_temp_cleanup_handlers();
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const int status = entry(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}

// "<Kind>: <message>" of a failure, or "Refusal: <reason>", on standard
// error after what standard output holds; status 1.
template <typename Run>
int run_reporting_kind(Run run) {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  } catch (const vq9::Refusal& r) {
    std::cout.flush();
    std::cerr << "Refusal: " << r.reason() << std::endl;
    return 1;
  }
}

}  // namespace program_main
