// The video engine as a program of its own: the command line of run_cli,
// with every error reported on standard error and the status of its code.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "engines/framewise/cli.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    int status = framewise::run_cli(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}
