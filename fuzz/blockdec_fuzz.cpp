// The page's block decoder on arbitrary bytes: open, then decode every block
// of every column as text and, for integer columns, as values and zones.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "blockdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  int32_t h = vq9q_open_memory(data, static_cast<uint32_t>(size));
  if (!h) return 0;
  for (int32_t g = 0; g < vq9q_nrowgroups(h) && g < 64; ++g) {
    int32_t n = vq9q_rows_in_group(h, g);
    if (n <= 0) continue;
    std::vector<int32_t> offs(static_cast<size_t>(n) + 1);
    std::vector<int64_t> values(static_cast<size_t>(n));
    for (int32_t c = 0; c < vq9q_ncols(h) && c < 64; ++c) {
      int32_t need = 0;
      if (vq9q_decode_text(h, g, c, offs.data(), n + 1, nullptr, 0, &need) == -2) {
        std::vector<uint8_t> text(static_cast<size_t>(need) + 1);
        vq9q_decode_text(h, g, c, offs.data(), n + 1, text.data(), need, &need);
      }
      vq9q_decode_int(h, g, c, values.data(), n);
      int64_t lo, hi;
      vq9q_zonemap_int(h, g, c, &lo, &hi);
    }
  }
  vq9q_close(h);
  return 0;
}
