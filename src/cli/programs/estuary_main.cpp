// estuary tier|rehydrate|list TABLE: tiers the active data files of a Delta
// Lake table into verified containers beside them and brings them back.
#include <iostream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "lake/estuary/estuary.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  vq9::StreamSink sink(std::cout, std::cerr);
  const int status = estuary::main(args, sink);
  std::cout.flush();
  return status;
}
