// The ferryman program: migrates a folder tree into verified containers.
#include "common/files.h"
#include "tools/ferryman.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  return ferryman::main(argc, argv);
}
