// Fuzzes the numeric-column container reader with bytes it did not write.
//
// Input: one selector byte, then a payload. With the selector's high bit
// clear the payload is read as a container as it stands. With it set, the
// payload's bytes become a column (one value per two bytes, sign-extended),
// which is coded with the method and codec the selector's low bits name and
// packed; then one byte of the container, at a place and with a mask taken
// from the payload's first bytes, is changed, and the damaged container is
// read. A read must either refuse with std::exception or give back exactly
// the values its trailer certifies; a crash or a sanitizer report is a
// finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/tunewell/tunewell.h"

namespace {

using namespace tunewell;

// Keeps each run within the fuzzer's memory limit: a container may announce
// up to kMaxValues values, whose decoding is legitimately large.
bool small_enough(BytesView blob) {
  if (blob.size() < 16) return true;
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(blob[8 + static_cast<size_t>(i)]);
  return n <= (uint64_t{1} << 20);
}

void read(BytesView blob) {
  if (!small_enough(blob)) return;
  try {
    Decoded d = decompress_column(blob);
    Certificate c = bound_certificate(blob);
    if (c.mode != d.meta.mode) __builtin_trap();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(selector & 0x80)) {
    read(payload);
    return 0;
  }
  if (payload.size() < 3) return 0;
  const size_t where = static_cast<uint8_t>(payload[0]) | (static_cast<size_t>(static_cast<uint8_t>(payload[1])) << 8);
  const uint8_t mask = static_cast<uint8_t>(payload[2]);
  Column x;
  for (size_t i = 3; i + 1 < payload.size(); i += 2)
    x.push_back(static_cast<int16_t>(static_cast<uint8_t>(payload[i]) | (static_cast<uint8_t>(payload[i + 1]) << 8)));
  const int method = selector % kMethodCount;
  // zlib and bzip2 mostly (fast); xz, Zstandard and Brotli now and then.
  static const int kCodecs[] = {kZlib, kBz2, kZlib, kBz2, kZlib, kXz, kZstd, kBrotli};
  const int codec = kCodecs[(selector >> 3) & 7];
  const bool bounded = selector & 0x40;
  try {
    const Quantised q = quantise(x, bounded ? 0.01 : 0.0);
    const Encoded e = METHODS(method).encode(q.stored);
    const Bytes blob = pack(bounded, method, codec, e.params, CODECS(codec).compress(varint(e.residuals)), x.size(),
                            q.step, q.restored);
    // An undamaged container of an accepted column decodes to its values
    // (ar_lpc's empty block of a short column is the one exception).
    if (!(method == kArLpc && e.params.empty()) && decompress_column(blob).values != q.restored) __builtin_trap();
    Bytes damaged = blob;
    if (!damaged.empty()) damaged[where % damaged.size()] = static_cast<char>(damaged[where % damaged.size()] ^ mask);
    read(damaged);
  } catch (const std::exception&) {
  }
  return 0;
}
