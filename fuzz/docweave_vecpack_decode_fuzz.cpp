// Fuzzes the JSON-document and embedding-array decoders with streams they
// did not write.
//
// Input: one selector byte, then a payload. Bit 0x01 picks the codec
// (jsondoc, embed). With bit 0x80 clear the payload is read as a stream set
// and decoded. With it set the payload itself is encoded (JSON-ish text or
// a .npy-ish file), the streams must decode back to the payload exactly, and
// then one byte of one stream is changed at a place derived from the payload
// and the damaged streams are decoded. Any std::exception is a clean
// refusal; a crash, a sanitizer report or a lossy round trip is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codecs/docweave/docweave.h"
#include "codecs/vecpack/vecpack.h"
#include "vq9/streamset.h"

namespace {

// Small enough that indents repeated by a hostile layout stay cheap.
constexpr uint64_t kMaxOutput = 1 << 22;

vq9::Bytes decode_fresh(bool embed, const vq9::StreamMap& streams) {
  if (embed) {
    vecpack::Vecpack codec;
    codec.max_output = kMaxOutput;
    return codec.decode(streams);
  }
  docweave::JSONDoc codec;
  codec.max_output = kMaxOutput;
  return codec.decode(streams);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const bool embed = selector & 0x01;
  vq9::BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(selector & 0x80)) {
    try {
      vq9::Bytes out = decode_fresh(embed, vq9::unpack(payload, 0, 1 << 20));
      (void)out;
    } catch (const std::exception&) {
    }
    return 0;
  }
  vq9::StreamMap streams = embed ? vecpack::Vecpack().encode_bytes(payload).first
                                 : docweave::JSONDoc().encode_bytes(payload).first;
  if (decode_fresh(embed, streams) != payload) std::abort();

  uint64_t h = 1469598103934665603ULL;
  for (char c : payload) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  auto it = streams.begin() + static_cast<std::ptrdiff_t>(h % streams.size());
  if (it->second.empty()) return 0;
  it->second[(h >> 16) % it->second.size()] ^= static_cast<char>(1u << ((h >> 8) % 8));
  try {
    vq9::Bytes out = decode_fresh(embed, streams);
    (void)out;
  } catch (const std::exception&) {
  }
  return 0;
}
