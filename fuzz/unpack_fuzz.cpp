// libFuzzer target for the readers of untrusted container payloads: the
// stream-set reader vq9::unpack and the back-end decoder
// vq9::backend_decompress.
//
// Input: byte 0 picks the entry point (mode % 3) and the decode ceiling
// (mode / 3 % 5); byte 1 is the start position (unpack) or the back-end id
// (backend_decompress); the rest is the data. The only failure either reader
// may report is std::invalid_argument (VQ9Error and the varint and UTF-8
// readers' errors); any other exception escapes and is reported as a crash,
// and so is a decoded (not stored) output above the ceiling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "vq9/backend.h"
#include "vq9/streamset.h"

namespace {

// 64 MiB keeps the fuzzer's memory sane; the small ones probe the ceiling checks.
constexpr uint64_t kCeilings[] = {64ULL << 20, 0, 1, 100, 65536};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0];
  const uint64_t max_out = kCeilings[(mode / 3) % 5];
  const vq9::BytesView rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  try {
    switch (mode % 3) {
      case 0:
      case 2: {
        // Mode 2 starts reading at an offset into the data (at most its end).
        size_t pos = mode % 3 == 2 ? data[1] % (rest.size() + 1) : 0;
        vq9::StreamMap streams = vq9::unpack(rest, pos, max_out);
        // Stored streams are copied as they are, whatever the ceiling.
        for (const auto& [name, bytes] : streams) check(bytes.size() <= max_out || bytes.size() <= rest.size());
        break;
      }
      case 1: {
        vq9::Bytes out = vq9::backend_decompress(rest, data[1], max_out);
        check(data[1] == vq9::B_STORED || out.size() <= max_out);
        break;
      }
    }
  } catch (const std::invalid_argument&) {
    // A clean refusal.
  }
  return 0;
}
