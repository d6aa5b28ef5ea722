// Writes seed inputs for unpack_fuzz into a folder: valid stream sets and
// back-end payloads of every back-end, framed as unpack_fuzz reads them
// (mode byte, position/back-end byte, data).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vq9/backend.h"
#include "vq9/streamset.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  int n = 0;
  // The arguments are chars, so 0 goes out as a zero byte, not the digit. The temporary stream
  // closes when the statement ends, and a rerun overwrites files of the same number.
  auto write = [&](char mode, char second, const vq9::Bytes& data) {
    std::ofstream(dir / ("seed-" + std::to_string(n++)), std::ios::binary) << mode << second << data;
  };

  const vq9::StreamMap streams{{"text", "hello hello hello hello, stream set\n"},
                               {"nums", std::string(300, '\x07')},
                               {"empty", ""},
                               {"\xc3\xa9t\xc3\xa9", "utf-8 name"}};
  const int backends[] = {vq9::B_XZ, vq9::B_ZSTD, vq9::B_STORED};
  for (int backend : backends) {
    vq9::Packed packed = vq9::pack(streams, 0, backend);
    write(0, 0, packed.bytes);
    // The second byte, 3, equals the length of "abc", so it gives the position where the packed
    // set starts.
    write(2, 3, "abc" + packed.bytes);
    write(1, static_cast<char>(backend), vq9::backend_compress("a payload, a payload, a payload", backend, 0));
    write(1, static_cast<char>(backend), vq9::backend_compress("", backend, backend == vq9::B_ZSTD ? 19 : 6));
  }
  // Each back-end above adds four files, so this one is seed-12 and the count printed is 13.
  write(0, 0, vq9::pack(streams, 0, vq9::B_XZ, {"text", "empty"}).bytes);
  std::printf("%d seeds in %s\n", n, dir.c_str());
  return 0;
}
