// Lossless JPEG 2000 (OpenJPEG) and JPEG-LS (CharLS) codestreams for the
// DICOM codec's pixel candidates. Both libraries are optional and loaded on
// first use: a build without one, or a system where it is not installed,
// reports it unavailable and encodes nothing with it. Decoding its
// codestreams is refused (vq9::VQ9Error) in a build without it, and fails
// with vq9::LibraryUnavailable, naming the library, where it is not
// installed.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace radiant::image {

using vq9::Bytes;
using vq9::BytesView;

// An image of unsigned samples, rows of `width` pixels of `components`
// interleaved samples, each `bytes_per_sample` bytes (1, or 2 little-endian).
struct Shape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t components = 1;
  uint32_t bytes_per_sample = 1;

  uint64_t byte_size() const { return uint64_t{width} * height * components * bytes_per_sample; }
};

bool j2k_available();
bool jls_available();

// A lossless codestream of `pixels` (byte_size() bytes), or nothing when the
// library is absent or refuses the image.
std::optional<Bytes> j2k_encode(BytesView pixels, const Shape& shape);
std::optional<Bytes> jls_encode(BytesView pixels, const Shape& shape);

// The pixels of a codestream whose header must describe exactly `shape`
// (same size and component count, precision within the sample width); the
// header is checked before any pixel memory is taken. Throws vq9::VQ9Error
// ("dicom: ...") for a codestream that does not decode or does not match,
// and when the library is not part of the build; vq9::LibraryUnavailable
// when it is not installed.
Bytes j2k_decode(BytesView codestream, const Shape& shape);
Bytes jls_decode(BytesView codestream, const Shape& shape);

}  // namespace radiant::image
