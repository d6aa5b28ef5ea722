// The embedding-array codec (domain "embed"): one NumPy ".npy" file as its
// header bytes, kept as they are, and its element data taken apart into
// planes that the back-end compresses one by one. Rows that repeat an
// earlier row are stored once. A file whose header cannot be read, whose
// element type has no plane layout here (object, text, structured, void) or
// whose data is shorter than its shape is stored whole (verbatim form), so
// decoding always gives back the input byte for byte.
//
// The byte format is in docs/formats/vecpack.md.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/codec.h"

namespace vecpack {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// The element layouts (meta field "layout").
inline constexpr uint64_t L_PLANES = 0;      // byte planes, most significant byte first
inline constexpr uint64_t L_SIGN_PLANES = 1;  // sign bits apart, the rest shifted up one bit, then byte planes

// What the header says, as far as the planes need it.
struct NpyLayout {
  size_t data_offset = 0;   // bytes before the element data (magic, version, length, header text)
  unsigned itemsize = 0;    // bytes per element (1, 2, 4 or 8)
  unsigned lanes = 1;       // values per element (2 for complex numbers)
  bool big_endian = false;  // element byte order
  bool is_float = false;
  uint64_t count = 0;       // elements (product of the shape)
  uint64_t row = 1;         // elements per contiguous row (last axis in C order, first in Fortran order)
};

// Reads a ".npy" header; nothing when the file is not one whose data the
// planes can take apart. Never reads past `file`.
std::optional<NpyLayout> read_layout(BytesView file);

class Vecpack : public vq9::Codec {
 public:
  // Reads the whole file; max_lines is ignored (an array has no lines).
  // Planes that look incompressible are named in stored_streams.
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // The same over bytes in memory.
  std::pair<StreamMap, vq9::Json> encode_bytes(BytesView file);
  // Rebuilds the file. Malformed streams raise vq9::VQ9Error ("embed: ...").
  Bytes decode(const StreamMap& streams) override;
  // The same bytes handed out in pieces of whole rows of about decode_piece
  // bytes.
  void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) override;

  // Largest output decode builds before it refuses the streams.
  uint64_t max_output = 17179869184ULL;
};

}  // namespace vecpack
