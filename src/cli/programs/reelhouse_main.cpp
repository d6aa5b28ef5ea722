// The media-container engine as a program of its own: the same command line
// that `vq9 media` reaches. An error the command line does not handle ends
// the program with its message and the exit status of its code.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "engines/reelhouse/reelhouse.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const int status = reelhouse::run_cli(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}
