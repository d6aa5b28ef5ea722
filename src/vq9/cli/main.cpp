#include <cstdio>
#include <cstring>

#include "vq9/container.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("VQ-9 %s\n", vq9::VQ9_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: vq9 [--version]\n");
  return 2;
}
