// `blockdec_bench FILE [ROUNDS]`: decodes every block of a zstd-profile
// queryable container with the native build of the page's block decoder and
// prints one JSON line: {"bytes": cell bytes decoded per round, "seconds":
// best round, "mb_per_s": ...}. For bench/page_bench.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "blockdec.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: blockdec_bench FILE [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int32_t h = vq9q_open(argv[1]);
  if (!h) {
    std::fprintf(stderr, "blockdec_bench: cannot open %s (error %d)\n", argv[1], vq9q_last_error());
    return 1;
  }
  double best = 1e300;
  long long bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // A fresh handle each round, so that no block is served from the cache.
    vq9q_close(h);
    h = vq9q_open(argv[1]);
    bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int32_t g = 0; g < vq9q_nrowgroups(h); ++g) {
      int32_t n = vq9q_rows_in_group(h, g);
      std::vector<int32_t> offs(static_cast<size_t>(n) + 1);
      for (int32_t c = 0; c < vq9q_ncols(h); ++c) {
        int32_t need = 0;
        int32_t r = vq9q_decode_text(h, g, c, offs.data(), n + 1, nullptr, 0, &need);
        std::vector<uint8_t> text(static_cast<size_t>(need > 0 ? need : 1));
        if (r == -2) r = vq9q_decode_text(h, g, c, offs.data(), n + 1, text.data(), need, &need);
        if (r < 0) {
          std::fprintf(stderr, "blockdec_bench: block (%d, %d) failed: %d\n", g, c, r);
          return 1;
        }
        bytes += need;
      }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("{\"bytes\": %lld, \"seconds\": %.6f, \"mb_per_s\": %.2f}\n", bytes, best, bytes / best / 1e6);
  vq9q_close(h);
  return 0;
}
