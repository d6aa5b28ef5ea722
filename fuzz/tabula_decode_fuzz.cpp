// Fuzzes the delimited-table decoder with stream sets it did not write.
//
// Input: one selector byte, then a payload. With the selector's high bit
// clear the payload is read as a stream set and decoded. With it set the
// payload is first encoded as a table (the low bits pick the delimiter and
// the row syntax), then one byte of one stream is changed, or one stream cut
// short, at a place derived from the payload, and the damaged streams are
// decoded twice: a decode either refuses with VQ9Error or gives the same
// bytes both times. Without damage the decode must give the payload back.
// Any other outcome, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/tabula/tabula.h"
#include "common/errors.h"
#include "vq9/streamset.h"

namespace {

const char* const kDelims[] = {",", "\t", ";", "||"};

std::vector<std::string> lines_of(vq9::BytesView text, bool& trailing) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == vq9::BytesView::npos) break;
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  trailing = !text.empty() && text.back() == '\n';
  if (!trailing) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  vq9::BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(selector & 0x80)) {
    try {
      vq9::StreamMap streams = vq9::unpack(payload, 0, 1 << 20);
      tabula::ColumnarDelimited codec;
      vq9::Bytes out = codec.decode(streams);
      (void)out;
    } catch (const std::exception&) {
    }
    return 0;
  }

  tabula::ColumnarDelimited codec(kDelims[selector & 3], (selector & 4) != 0);
  bool trailing = false;
  std::vector<std::string> lines = lines_of(payload, trailing);
  vq9::StreamMap streams = codec.encode_lines(lines, trailing).streams;
  {
    tabula::ColumnarDelimited fresh;
    if (fresh.decode(streams) != payload) std::abort();  // the codec lost data
  }
  uint64_t h = 1469598103934665603ULL;
  for (char c : payload) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  auto it = streams.begin() + static_cast<std::ptrdiff_t>(h % streams.size());
  if (!it->second.empty()) {
    size_t at = (h >> 16) % it->second.size();
    if (selector & 8)
      it->second.resize(at);
    else
      it->second[at] ^= static_cast<char>(1 + (h >> 40) % 255);
  }
  std::string first;
  try {
    tabula::ColumnarDelimited a;
    first = a.decode(streams);
  } catch (const vq9::VQ9Error&) {
    return 0;
  }
  tabula::ColumnarDelimited b;
  if (b.decode(streams) != first) std::abort();
  return 0;
}
