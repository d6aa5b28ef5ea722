// The engine's back-end codecs and integer coding: five one-shot byte
// compressors with fixed ids (the id is one byte of the container header, so
// the values are part of the file format), zigzag mapping and LEB128 varint
// streams without count or terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/varint.h"

namespace framewise {

using vq9::Bytes;
using vq9::BytesView;

// Codec ids: raw LZMA2 (preset 9, no .xz container), one Zstandard frame at
// level 19 with its content size, bzip2 at block size 9, zlib (RFC 1950) at
// level 9, Brotli at quality 11 with a 22-bit window.
enum CodecId : int { CODEC_XZ = 0, CODEC_ZSTD = 1, CODEC_BZ2 = 2, CODEC_ZLIB = 3, CODEC_BROTLI = 4 };

// The ids usable in this build, in bake-off order: 0, 2, 3, then 1 and 4
// (both back-ends are always linked into this build).
const std::vector<int>& available_codecs();

// Compresses `data` whole with codec `id`. An unknown id is a VQ9Error.
Bytes codec_compress(int id, BytesView data);

// Decompresses a whole stream of codec `id`. Output beyond `max_out` bytes,
// a damaged, cut-short or foreign stream and an unknown id are VQ9Errors;
// nothing larger than `max_out` is ever allocated.
Bytes codec_decompress(int id, BytesView data, uint64_t max_out);

// Zigzag: 0, -1, 1, -2, ... to 0, 1, 2, 3, ... over the whole 64-bit range.
inline uint64_t zig(int64_t x) { return vq9::zigzag(x); }
inline int64_t unzig(uint64_t u) { return vq9::unzigzag(u); }

// Appends the zigzag LEB128 form of every value (at most 10 bytes each).
void append_varints(Bytes& out, std::span<const int64_t> vals);
Bytes varint(std::span<const int64_t> vals);

// Reads `n` zigzag varints starting at byte `pos` into `out` (which must hold
// n values) and returns the position after the last byte read. Non-minimal
// forms are accepted; a value that reaches 2^64, or a buffer that ends before
// the n-th value is complete, is a VQ9Error.
size_t unvarint_into(BytesView buf, size_t n, size_t pos, std::span<int64_t> out);
// The same into a fresh array: (values, position after them).
std::pair<std::vector<int64_t>, size_t> unvarint(BytesView buf, size_t n, size_t pos = 0);

}  // namespace framewise
