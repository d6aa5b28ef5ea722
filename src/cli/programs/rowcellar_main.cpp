// rowcellar archive|query|status: tiers the cold rows of a database table
// into queryable containers and queries them in place.
#include <iostream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "lake/rowcellar/rowcellar.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  vq9::StreamSink sink(std::cout, std::cerr);
  const int status = rowcellar::main(args, sink);
  std::cout.flush();
  return status;
}
