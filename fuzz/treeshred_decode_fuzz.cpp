// Fuzzes the shredding JSON codec's decoder with streams it did not write.
//
// Input: one selector byte, then a payload. With the selector's high bit
// clear the payload is read as a stream set and decoded. With it set the
// payload's lines are encoded (chunks of JSON-ish text reach the compact-form
// check and the walk), the streams must decode back to the payload exactly,
// and then one byte of one stream is changed at a place derived from the
// payload and the damaged streams are decoded. Any std::exception is a clean
// refusal; a crash, a sanitizer report or a lossy round trip is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/treeshred/treeshred.h"
#include "vq9/streamset.h"

namespace {

// Small enough that a derived leaf repeated by a hostile tape stays cheap.
constexpr uint64_t kMaxOutput = 1 << 22;

vq9::Bytes decode_fresh(const vq9::StreamMap& streams) {
  treeshred::ShredDeriveJSON codec;
  codec.max_output = kMaxOutput;
  return codec.decode(streams);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  vq9::BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(selector & 0x80)) {
    try {
      vq9::Bytes out = decode_fresh(vq9::unpack(payload, 0, 1 << 20));
      (void)out;
    } catch (const std::exception&) {
    }
    return 0;
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = payload.find('\n', pos);
    if (nl == vq9::BytesView::npos) break;
    lines.emplace_back(payload.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const bool trailing = pos == payload.size() && !payload.empty();
  if (!trailing) lines.emplace_back(payload.substr(pos));
  treeshred::ShredDeriveJSON codec;
  vq9::StreamMap streams = codec.encode_lines(lines, trailing).streams;
  if (decode_fresh(streams) != payload) std::abort();

  uint64_t h = 1469598103934665603ULL;
  for (char c : payload) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  auto it = streams.begin() + static_cast<std::ptrdiff_t>(h % streams.size());
  if (!it->second.empty()) it->second[(h >> 16) % it->second.size()] ^= static_cast<char>(1 + (h >> 40) % 255);
  try {
    vq9::Bytes out = decode_fresh(streams);
    (void)out;
  } catch (const std::exception&) {
  }
  return 0;
}
