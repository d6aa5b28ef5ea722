// farsight URL [PREDICATES]: one query of a queryable container on a web
// server, over HTTP range requests; schema, first rows and transfer summary.
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "query/farsight.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    return farsight::main(args, std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}
