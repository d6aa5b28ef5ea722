// Streams a codec compressed while it chose its form, for packing to take
// instead of compressing them again.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/bytes.h"

namespace vq9 {

// `payload` is the xz stream xz_encode (common/xz_encode.h) makes of the
// stream's `size` bytes with xz_fitted_options(preset, size).
struct XzCodedStream {
  int preset = 0;
  uint64_t size = 0;
  Bytes payload;
};

using XzCodedStreams = std::map<std::string, XzCodedStream>;

// Mixed into a codec that compresses some of its streams while it encodes:
// the payloads by stream name, read after encode returns (like
// stored_streams) and replaced by every encode.
class XzCoding {
 public:
  virtual ~XzCoding() = default;
  XzCodedStreams xz_coded;
};

// The coded streams of `codec`, or nullptr when it keeps none.
template <typename C>
const XzCodedStreams* xz_coded_of(const C& codec) {
  const auto* c = dynamic_cast<const XzCoding*>(&codec);
  return c ? &c->xz_coded : nullptr;
}

}  // namespace vq9
