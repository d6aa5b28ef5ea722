// The ferryman program: migrates a folder tree into verified containers.
#include "common/files.h"
#include "cli/ferryman_cli.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  return ferryman::command_line(argc, argv);
}
