// `folio SRC OUT [--title T] [--subtitle S]`: one self-contained query page.
// Exit status 0 on success, 1 on any error, 2 for a usage error or the
// verify-before-write gate refusing the table.
#include <iostream>
#include <string>
#include <vector>

#include "common/files.h"
#include "tools/folio.h"
#include "tools/satchel.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  satchel::register_with_pipeline();
  std::vector<std::string> args(argv + 1, argv + argc);
  return folio::run_cli(args, std::cout, std::cerr);
}
