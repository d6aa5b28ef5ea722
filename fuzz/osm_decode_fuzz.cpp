// Fuzzes the two OSM XML decoders (row-wise and columnar) and the benchmark
// blob reader.
//
// Input: one selector byte, then a payload. Bit 0 picks the codec (0 row-wise,
// 1 columnar); bits 1-2 pick the mode:
//   0  the payload is a stream set: unpack it and decode;
//   1  the payload is a benchmark blob: deserialize it and decode;
//   2  the payload is an OSM text: encode it, require the decode to give it
//      back exactly, then change one byte of one stream (at a place derived
//      from the payload) and decode the damaged streams with a fresh codec;
//   3  as 2, without the damage (a pure round trip).
// A refusal is any std::exception (encode refuses text that is not UTF-8);
// a crash, a sanitizer report or an inexact round trip is a finding.
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "codecs/mapfold/mapfold.h"
#include "vq9/streamset.h"

namespace {

constexpr uint64_t kCeiling = 64ULL << 20;

std::unique_ptr<cartograph::Cartograph> make(bool columnar) {
  std::unique_ptr<cartograph::Cartograph> c;
  if (columnar)
    c = std::make_unique<mapfold::ColumnarOSM>();
  else
    c = std::make_unique<cartograph::Cartograph>();
  c->limits.max_output = kCeiling;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const bool columnar = selector & 1;
  const int mode = (selector >> 1) & 3;
  vq9::BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0 || mode == 1) {
    try {
      vq9::StreamMap streams = mode == 0 ? vq9::unpack(payload, 0, 1 << 20) : cartograph::deserialize(payload, 1 << 20);
      (void)make(columnar)->decode(streams);
    } catch (const std::exception&) {
    }
    return 0;
  }
  std::string path = "/tmp/vq9-osm-fuzz-" + std::to_string(::getpid()) + ".osm";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }
  vq9::EncodeResult enc;
  try {
    enc = make(columnar)->encode(path);
  } catch (const std::exception&) {
    ::unlink(path.c_str());
    return 0;  // not UTF-8
  }
  ::unlink(path.c_str());
  if (make(columnar)->decode(enc.streams) != enc.data) std::abort();
  if (mode == 3) return 0;
  uint64_t h = 1469598103934665603ULL;
  for (char c : payload) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  auto it = enc.streams.begin() + static_cast<std::ptrdiff_t>(h % enc.streams.size());
  if (!it->second.empty()) it->second[(h >> 16) % it->second.size()] ^= static_cast<char>(1 + (h >> 40) % 255);
  try {
    (void)make(columnar)->decode(enc.streams);
  } catch (const std::exception&) {
  }
  return 0;
}
