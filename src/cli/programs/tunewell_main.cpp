// The numeric optimize engine as a program of its own: the arguments after
// the program name go to the same entry as `vq9 optimize`'s.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "engines/tunewell/error_line.h"
#include "engines/tunewell/tunewell.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return tunewell::run_cli(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << tunewell::error_line(e) << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}
