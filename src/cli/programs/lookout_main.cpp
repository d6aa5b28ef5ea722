// The lookout program: watches a folder and tiers its cold files.
#include "common/files.h"
#include "tools/lookout.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  return lookout::main(argc, argv);
}
