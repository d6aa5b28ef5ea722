// plankway to SRC [OUT] [--cluster-by a,b] | from CONTAINER [OUT]
#include <iostream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "lake/plankway.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  std::vector<std::string> args(argv, argv + argc);
  vq9::StreamSink sink(std::cout, std::cerr);
  int status = plankway::main(args, sink);
  std::cout.flush();
  return status;
}
