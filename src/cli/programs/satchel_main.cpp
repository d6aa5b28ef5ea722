// `satchel`: bundles of separately verified containers.
//   satchel create OUT INPUT...
//   satchel list BUNDLE
//   satchel extract BUNDLE [ENTRY] [-C OUTDIR]
//   satchel verify BUNDLE
// Exit status 0 on success, 1 on any error, 2 for a usage error or the
// verify-before-write gate refusing an input.
#include <iostream>
#include <string>
#include <vector>

#include "common/files.h"
#include "tools/satchel.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  satchel::register_with_pipeline();
  std::vector<std::string> args(argv + 1, argv + argc);
  return satchel::run_cli(args, std::cout, std::cerr);
}
