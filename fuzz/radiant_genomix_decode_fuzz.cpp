// Fuzzes the VCF and DICOM codecs: their decoders with stream sets they did
// not write, the DICOM data-set walk with arbitrary files, and both decoders
// with damaged streams of inputs they did encode.
//
// Input: one selector byte, then a payload. Bit 0 of the selector picks the
// codec (VCF, DICOM). With bit 7 clear the payload is read as a stream set
// and decoded. With it set the payload is encoded as a file (bit 6 turns the
// DICOM image codecs on), the result must decode back exactly, then one byte
// of one stream is changed at a place derived from the payload and the
// damaged streams are decoded. Decoding refuses with std::exception or
// returns; a crash, a sanitizer report or a failed round trip is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codecs/genomix/genomix.h"
#include "codecs/radiant/radiant.h"
#include "vq9/streamset.h"

namespace {

constexpr uint64_t kCeiling = 64ULL << 20;

std::unique_ptr<vq9::Codec> make(bool dicom, bool images) {
  if (dicom) {
    auto r = std::make_unique<radiant::Radiant>();
    r->image_codecs = images;
    r->max_output = kCeiling;
    return r;
  }
  auto g = std::make_unique<genomix::Genomix>();
  g->max_output = kCeiling;
  return g;
}

vq9::StreamMap encode(vq9::Codec& codec, bool dicom, vq9::BytesView payload) {
  if (dicom) return static_cast<radiant::Radiant&>(codec).encode_bytes(payload).first;
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = payload.find('\n', start)) != vq9::BytesView::npos; start = nl + 1)
    lines.push_back(payload.substr(start, nl - start));
  const bool trailing = !payload.empty() && payload.back() == '\n';
  if (!trailing) lines.push_back(payload.substr(start));
  return static_cast<genomix::Genomix&>(codec).encode_line_views(lines, trailing).streams;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const bool dicom = selector & 1;
  vq9::BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(selector & 0x80)) {
    try {
      vq9::StreamMap streams = vq9::unpack(payload, 0, 1 << 20);
      make(dicom, false)->decode(streams);
    } catch (const std::exception&) {
    }
    return 0;
  }
  auto codec = make(dicom, selector & 0x40);
  vq9::StreamMap streams = encode(*codec, dicom, payload);
  if (make(dicom, false)->decode(streams) != payload) std::abort();
  uint64_t h = 1469598103934665603ULL;
  for (char c : payload) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  auto it = streams.begin() + static_cast<std::ptrdiff_t>(h % streams.size());
  if (!it->second.empty()) it->second[(h >> 16) % it->second.size()] ^= static_cast<char>(1 + (h >> 40) % 255);
  try {
    make(dicom, false)->decode(streams);
  } catch (const std::exception&) {
  }
  return 0;
}
