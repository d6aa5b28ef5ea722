// Bounded decoders of the general-purpose formats: xz (and raw LZMA2),
// Zstandard, zlib, bzip2 and Brotli, the one place that calls their
// libraries to decode.
//
// Every call states the most output it accepts (the size the file declares,
// or a limit from decode_limits.h). Output buffers grow in steps and never
// past one byte over that cap, so a stream that inflates beyond it is
// refused as soon as it passes the cap, before the memory it claims is
// taken. Every failure of a library is one DecodeError: a VQ9Error with
// code kCorrupt (kResourceExhausted when the library ran out of memory) that
// says which fault it was, so callers word their refusal without looking at
// a library's status codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/errors.h"

namespace vq9 {

enum class Compression : uint8_t {
  // The .xz format (the legacy .lzma format is recognised too).
  kXz,
  // Raw LZMA2 without a container; DecodeOptions::lzma2_dict_size says the
  // dictionary the writer used.
  kLzma2Raw,
  // Zstandard frames.
  kZstd,
  // Zstandard frames written without their 4-byte magic number.
  kZstdMagicless,
  // zlib (RFC 1950).
  kZlib,
  kBzip2,
  kBrotli,
};

// "xz", "lzma2", "zstd", "zstd", "zlib", "bzip2", "brotli".
const char* compression_name(Compression format);

enum class DecodeFault : uint8_t {
  // The library refused the data.
  kCorrupt,
  // The input ended before the end of the stream.
  kTruncated,
  // Bytes follow the end of the stream and the caller allows none.
  kTrailing,
  // The output would pass the caller's cap.
  kOverCap,
  // Decoding into a buffer of an exact size gave another size.
  kSizeMismatch,
  // The stream needs more decoder memory than the limit allows (xz).
  kMemoryLimit,
  // The library could not get memory.
  kOutOfMemory,
  // A format or option the library does not support (xz).
  kUnsupported,
};

class DecodeError : public VQ9Error {
 public:
  DecodeError(Compression format, DecodeFault fault, const std::string& detail);
  Compression format() const { return format_; }
  DecodeFault fault() const { return fault_; }
  // The failure in the library's words ("Corrupt input data", "Compressed
  // data ended before the end-of-stream marker was reached", ...).
  const std::string& detail() const { return detail_; }
  // For xz, the kind under which messages show the failure: "EOFError" for
  // input cut short, "MemoryError" when memory ran out, else "LZMAError".
  // Other formats: "VQ9Error".
  std::string kind() const override;

 private:
  Compression format_;
  DecodeFault fault_;
  std::string detail_;
};

struct DecodeOptions {
  // The most output bytes accepted; one more is refused (kOverCap).
  uint64_t cap = 0;
  // Several streams (xz, bzip2) or frames (Zstandard) one after another are
  // read until the input is used up; otherwise decoding stops at the end of
  // the first.
  bool concatenated = false;
  // Bytes after the end of the (last) stream are left unread; otherwise they
  // are refused (kTrailing).
  bool allow_trailing = false;
  // kLzma2Raw: the dictionary size of the stream.
  uint32_t lzma2_dict_size = 0;
  // kXz: the most memory the decoder may take (kMemoryLimit beyond it).
  uint64_t xz_memlimit = uint64_t{1} << 30;
};

// The whole output in one buffer.
Bytes bounded_decode(Compression format, BytesView data, const DecodeOptions& options);

// The output handed to `emit` in order, in pieces of at most `piece` bytes,
// holding no more than one piece at a time. A failure may come after some
// pieces went out. `emit` may leave a spent buffer in its argument: the next
// piece is decoded into it, sparing a fresh allocation and its page faults.
void bounded_decode_to(Compression format, BytesView data, const DecodeOptions& options,
                       const std::function<void(Bytes&&)>& emit, size_t piece = size_t{1} << 20);

// Decodes into `out`, which the output must fill exactly (kSizeMismatch
// otherwise, also for input left over); options.cap is ignored.
void bounded_decode_into(Compression format, BytesView data, char* out, size_t size, const DecodeOptions& options);

// The decoded size the stream's own header or index records: the index of
// one .xz stream ending at the end of `data`, the content size of a
// Zstandard frame. Nothing for other formats, or when the stream records
// none or is malformed (the decoder then reports it). A hint to size
// buffers and check budgets with, never trusted beyond the cap.
std::optional<uint64_t> declared_decoded_size(Compression format, BytesView data);

}  // namespace vq9
