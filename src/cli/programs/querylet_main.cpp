// querylet CONTAINER QUERY: one SQL-ish query against one queryable
// container; rows on standard output, the scan summary on standard error.
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "query/querylet.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    return querylet::main(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}
