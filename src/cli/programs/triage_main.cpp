// The triage program: the savings report over a folder.
#include "common/files.h"
#include "tools/triage.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  return triage::main(argc, argv);
}
