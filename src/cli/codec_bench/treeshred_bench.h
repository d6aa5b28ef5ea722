// The shredding codec's stand-alone benchmark: encode a JSON-lines file, xz
// every stream on its own into a measuring blob, unpack and decode it with a
// fresh codec, check the bytes, and compare the blob with plain xz of the
// whole input at the same preset.
//
// Blob (memory only, never written): varint stream count, then per stream in
// map order varint name length, the name (ISO-8859-1), varint payload length
// and the payload, one complete xz stream (CRC64) at the preset. No magic, no
// checksum of its own, nothing after the last payload.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/settings.h"

namespace treeshred {

struct StreamSize {
  std::string name;
  uint64_t raw = 0;
  uint64_t payload = 0;
};

struct Serialized {
  vq9::Bytes blob;
  std::vector<StreamSize> sizes;  // in stream order
};

// xz preset 0 to 9 (std::invalid_argument otherwise).
Serialized serialize(const vq9::StreamMap& streams, int preset = vq9::DEFAULT_PRESET);

// The streams of a blob, decompressed, in blob order; a name met twice keeps
// its last payload; bytes after the last payload are ignored. A bad varint is
// "truncated varint" / "varint too long", a length past the end is
// std::out_of_range, a payload that is not one whole xz stream is
// std::runtime_error ("LZMAError: ...").
vq9::StreamMap deserialize(vq9::BytesView blob);

struct BenchResult {
  bool ok = false;        // the decode equals the input byte for byte
  uint64_t blob_len = 0;  // the measuring blob
  uint64_t xz_len = 0;    // the whole input as one xz stream at the preset
};

// Runs the benchmark and writes its report to `report`. max_lines keeps the
// first lines only (0 keeps none; the report then still reads "full file").
BenchResult run(const std::string& input_path, int preset = vq9::DEFAULT_PRESET,
                std::optional<int64_t> max_lines = std::nullopt, std::ostream* report = nullptr);

// One xz stream (CRC64) at `preset`, and its inverse (output capped at
// `max_out` bytes).
vq9::Bytes xz_compress(vq9::BytesView data, int preset);
vq9::Bytes xz_decompress(vq9::BytesView data, uint64_t max_out);

}  // namespace treeshred
