// stratum --bucket B --endpoint URL [--once] ...: tiers the cold text objects
// of an S3 bucket into verified containers stored beside them.
#include <iostream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "lake/stratum/stratum.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  vq9::StreamSink sink(std::cout, std::cerr);
  const int status = stratum::main(args, sink);
  std::cout.flush();
  return status;
}
