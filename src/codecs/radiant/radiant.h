// The DICOM codec (domain "dicom"): one DICOM file as the bytes before the
// value of its pixel data element, that value, and the bytes after it. The
// outer bytes travel opaque; the pixel value is stored unchanged, after a
// reversible byte-level transform (horizontal differences, vertical
// differences, byte planes of 16-bit samples), or, when enabled, as a
// lossless JPEG 2000 or JPEG-LS codestream: whichever measures smallest. A
// file that cannot be taken apart so is stored whole (verbatim form).
//
// Streams of the verbatim form: "meta" = 00, "raw" = the whole input.
// Streams of the structured form, in this order:
//   meta  01, transform id, decode class, then unsigned LEB128 varints of
//         rows, cols, samples, bits and the pad length, then the pad bytes
//   pre   the input before the pixel data value
//   suf   the input after it
//   pix   the stored pixel payload
// The input is pre + pixel value + suf; the pixel value is the payload's
// pixels followed by the pad (the part of a native value past the first
// image's expected size: an odd-length filler byte, further frames).
//
// Geometry: rows (0028,0010), cols (0028,0011), samples (0028,0002), bits
// (0028,0100) of the top-level data set; absent, empty or zero values take
// 0, 0, 1 and 8. Sample width w = max(1, bits / 8); expected size = rows x
// cols x samples x w; elements are unsigned 16-bit little-endian for bits 16
// and bytes otherwise; the 2-D layout has rows of cols x samples elements.
//
// Parsing is ours and small: an optional 128-byte preamble with "DICM", the
// file meta group, then the data set (implicit or explicit VR, little or big
// endian, as the transfer syntax says or, without one, as the first element
// shows) walked element by element up to the top-level pixel data element.
// Sequences are skipped without recursion (nesting depth bounded); the pixel
// data value is located once (first occurrence, which must be the only one,
// found in linear time). Encapsulated pixel data (a compressed or unknown
// transfer syntax, or none and a value of undefined length) is kept
// unchanged in a stored "pix" stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/xz_coded.h"

namespace radiant {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// Transform ids (meta byte 1).
inline constexpr int T_RAW = 0;
inline constexpr int T_HDELTA = 1;
inline constexpr int T_VDELTA = 2;
inline constexpr int T_BYTEPLANE = 3;
inline constexpr int T_IMG_J2K = 10;
inline constexpr int T_IMG_JLS = 11;
// Decode classes (meta byte 2).
inline constexpr int DC_BYTELEVEL = 0;
inline constexpr int DC_IMAGE = 1;

// The environment variable that enables the image codecs (any non-empty value).
inline constexpr const char* IMAGE_CODECS_ENV = "VQ9_DICOM_IMAGE_CODECS";

struct Geometry {
  uint64_t rows = 0, cols = 0, samples = 1, bits = 8;

  uint64_t sample_width() const { return bits / 8 > 1 ? bits / 8 : 1; }
  // rows x cols x samples x w, or nothing when it does not fit 64 bits.
  std::optional<uint64_t> expected_size() const;
  // Bytes per element of the transforms: 2 for bits 16, else 1.
  size_t element_size() const { return bits == 16 ? 2 : 1; }
};

// What the data-set walk found.
struct DicomLayout {
  uint64_t value_offset = 0;  // of the pixel data value in the input
  uint64_t value_length = 0;
  bool native = false;  // an uncompressed transfer syntax (or none, and a defined length)
  Geometry geometry;
};

// Walks a DICOM file up to its top-level pixel data element. Throws
// DicomParseError whose kind() names what stopped it.
DicomLayout parse_dicom(BytesView raw);

class DicomParseError : public std::invalid_argument {
 public:
  DicomParseError(std::string kind, const std::string& message)
      : std::invalid_argument(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The byte-level transforms and their inverses over a region of `geom`'s
// layout (element count a multiple of cols x samples). Payloads have the
// region's length.
Bytes horizontal_delta(BytesView region, const Geometry& geom);
Bytes vertical_delta(BytesView region, const Geometry& geom);
Bytes byte_planes(BytesView region);
// Inverse of transform `tid` (any id but T_HDELTA and T_BYTEPLANE counts as
// vertical); the payload length must match the geometry (VQ9Error otherwise).
Bytes untransform(int tid, BytesView payload, const Geometry& geom);

// The first offset of `needle` in `haystack` and whether it is its only
// non-overlapping occurrence, in time linear in the sizes.
struct Occurrence {
  std::optional<size_t> first;
  bool unique = false;
};
Occurrence locate_once(BytesView haystack, BytesView needle);

// Encoding measures the pixel transforms by their xz streams at preset 6 and
// leaves the chosen one's stream in xz_coded["pix"], so that packing need not
// code the pixels again.
class Radiant : public vq9::Codec, public vq9::XzCoding {
 public:
  // Reads VQ9_DICOM_IMAGE_CODECS once: any non-empty value enables the image
  // candidates.
  Radiant();

  bool image_codecs = false;

  // Reads the whole file; max_lines is ignored. Sets stored_streams to {"pix"}
  // when the pixel payload is kept in a form already compressed, else empty.
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // The same over bytes in memory: (streams, stats).
  std::pair<StreamMap, vq9::Json> encode_bytes(BytesView raw);
  // Rebuilds the input. Malformed streams raise vq9::VQ9Error ("dicom: ...",
  // or the varint reader's "truncated varint" / "varint too long").
  Bytes decode(const StreamMap& streams) override;
  // The same bytes in pieces: the header, the pixel data as it is turned
  // back (in pieces of about decode_piece bytes), then pad and suffix.
  void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) override;
  // decode_to with "pix" arriving in pieces: the pixel rows (or, for byte
  // planes, the elements) are turned back and handed out as soon as the
  // bytes they need are in, while the rest is still decompressed.
  std::string fed_stream() const override { return "pix"; }
  void decode_fed(const StreamMap& streams, const std::function<bool(Bytes&)>& feed,
                  const std::function<void(Bytes&&)>& emit) override;

  // Largest output decode builds before it refuses the streams.
  uint64_t max_output = 17179869184ULL;

 private:
  std::pair<StreamMap, vq9::Json> verbatim(BytesView raw, const std::string& reason);
};

}  // namespace radiant
