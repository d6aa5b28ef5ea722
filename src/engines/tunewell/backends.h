// The engine's back-end codecs and integer coding: five whole-buffer
// compressors under fixed one-byte ids (the ids are part of the container
// format), the ids in bake-off order, zigzag mapping and
// LEB128 varint streams of signed 64-bit integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/varint.h"

namespace tunewell {

using Bytes = std::string;
using BytesView = std::string_view;

// Codec ids as stored in the container header.
enum CodecId : int { kXz = 0, kZstd = 1, kBz2 = 2, kZlib = 3, kBrotli = 4 };

struct Codec {
  const char* name;  // "xz", "zstd", "bz2", "zlib", "brotli"
  // Compresses the whole input; the output is never empty.
  Bytes (*compress)(BytesView data);
  // Decompresses one whole stream. Throws vq9::VQ9Error when the stream is
  // damaged, cut short, followed by other bytes, or would grow past max_out.
  Bytes (*decompress)(BytesView data, size_t max_out);
};

// The row of `id`: 0 raw LZMA2 (preset 9 with the extreme flag, 64 MiB
// dictionary), 1 one Zstandard frame at level 19, 2 bzip2 with 900 kB blocks,
// 3 zlib (RFC 1950) at level 9, 4 Brotli at quality 11. Throws
// std::out_of_range for any other id.
const Codec& CODECS(int id);

// The ids offered to writers, in bake-off order: 0, 2, 3, 1, 4.
const std::vector<int>& AVAIL();

// Zigzag: 0, -1, 1, -2 ... to 0, 1, 2, 3 ...; a bijection on 64 bits.
inline uint64_t zig(int64_t x) { return vq9::zigzag(x); }
inline int64_t unzig(uint64_t u) { return vq9::unzigzag(u); }

// The varint stream of `values`: each zigzag-mapped, then unsigned LEB128,
// least significant group first; no count, no terminator.
Bytes varint(std::span<const int64_t> values);
// Appends the varint stream of `values` to `out`.
void append_varint(Bytes& out, std::span<const int64_t> values);

struct Unvarint {
  std::vector<int64_t> values;
  size_t consumed = 0;  // bytes read from the start of the buffer
};

// Reads n zigzag varints from the start of `buf`. Forms longer than needed
// read as their value; bytes after the n-th value are not looked at. Throws
// vq9::VQ9Error when the buffer ends inside the n values (checked before
// anything is allocated: every value takes at least one byte) or a value
// adds up to 2^64 or more.
Unvarint unvarint(BytesView buf, uint64_t n);

}  // namespace tunewell
