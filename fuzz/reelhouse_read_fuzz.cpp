// Fuzzes the media container reader with files it did not write.
//
// The input is read as a media container held in memory: header and index,
// then everything that only reads: verification, the information map, the
// index queries, and every payload (at most 16) decoded as PNG. The input's
// last byte, when the index reads, also picks one record whose payload is
// fed to the Y4M reader. Any std::exception is a clean refusal; a crash, a
// hang or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "engines/reelhouse/reelhouse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const reelhouse::BytesView bytes(reinterpret_cast<const char*>(data), size);
  try {
    reelhouse::MemorySource src(bytes);
    const reelhouse::Index idx = reelhouse::read_index(src);
    reelhouse::MemorySource again(bytes);
    (void)reelhouse::verify(again);
    (void)reelhouse::info(idx, size);
    (void)reelhouse::query_time(idx, 0.0, 1.0);
    (void)reelhouse::change_points(idx, 1.0);
    if (idx.size() > 0) (void)reelhouse::query_similar(idx, -1, 3);
    for (size_t i = 0; i < idx.size() && i < 16; ++i) {
      const reelhouse::Bytes payload = reelhouse::_payload(src, idx, idx.records[i]);
      try {
        (void)reelhouse::_png_decode(payload);
      } catch (const std::exception&) {
      }
    }
    if (idx.size() > 0 && size > 0) {
      std::istringstream in(reelhouse::_payload(src, idx, idx.records[data[size - 1] % idx.size()]));
      (void)reelhouse::read_y4m(in, 4);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
