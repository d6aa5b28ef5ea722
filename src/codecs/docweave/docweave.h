// The JSON-document codec (domain "jsondoc"): one file holding JSON values
// (a single document in any layout, or several values one after another) as
// a token tape, the white space between tokens as predicted layout codes,
// member names as predicted ids into a name vocabulary, and the leaves in
// columns chosen by the member name they sit under: strings, integers as
// varints, other numbers as text, base64 strings as their decoded bytes
// (PNG images among them with their image data inflated, where zlib or a
// plan of the original deflater's choices rebuilds it exactly).
// Arrays of similar objects thus become columns. Everything is kept as
// written (escapes, number spellings, key order, duplicate keys, CRLF), so
// decoding gives back the input byte for byte. Bytes after the last value
// that parses travel verbatim; a file whose first value does not parse, or
// that nests deeper than MAX_DEPTH, is stored whole.
//
// The byte format is in docs/formats/docweave.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"

namespace docweave {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// Deepest nesting of objects and arrays either side follows: the encoder
// stores a deeper file whole, the decoder refuses a deeper tape.
inline constexpr size_t MAX_DEPTH = 4096;

// Tape tokens.
inline constexpr uint8_t T_OBJECT = 0;   // '{'
inline constexpr uint8_t T_OBJECT_END = 1;  // '}'
inline constexpr uint8_t T_ARRAY = 2;    // '['
inline constexpr uint8_t T_ARRAY_END = 3;  // ']'
inline constexpr uint8_t T_STRING = 4;   // a string from the string columns
inline constexpr uint8_t T_INT = 5;      // an integer from the integer columns
inline constexpr uint8_t T_NUMBER = 6;   // a number's text from the number columns
inline constexpr uint8_t T_TRUE = 7;
inline constexpr uint8_t T_FALSE = 8;
inline constexpr uint8_t T_NULL = 9;
inline constexpr uint8_t T_BASE64 = 10;  // a base64 string kept as its bytes
inline constexpr uint8_t T_BASE64_NL = 11;  // the same with a final "\n" escape
inline constexpr uint8_t T_PNG = 12;     // a base64 PNG kept with its image data inflated
inline constexpr uint8_t T_PNG_NL = 13;  // the same with a final "\n" escape
inline constexpr uint8_t T_PNG_PLAN = 14;  // a base64 PNG whose image data a deflate plan rebuilds
inline constexpr uint8_t T_PNG_PLAN_NL = 15;  // the same with a final "\n" escape

class JSONDoc : public vq9::Codec {
 public:
  // Reads the whole file; max_lines is ignored (a document is one unit).
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // The same over bytes in memory.
  std::pair<StreamMap, vq9::Json> encode_bytes(BytesView text);
  // Rebuilds the file. Malformed streams raise vq9::VQ9Error ("jsondoc: ...")
  // or the varint reader's errors.
  Bytes decode(const StreamMap& streams) override;
  // The same bytes handed out in pieces of about decode_piece bytes while
  // the rest is rebuilt.
  void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) override;
  // The token, layout, name and leaf column streams are read front to back
  // (each column of a leaf stream on its own), so decode starts on them
  // while they are still being decompressed.
  std::vector<std::string> arriving_streams() const override;
  void decode_arriving(const StreamMap& streams, const vq9::ArrivingStreams& arriving,
                       const std::function<void(Bytes&&)>& emit) override;

  // Largest output decode builds before it refuses the streams.
  uint64_t max_output = 17179869184ULL;
};

}  // namespace docweave
