// zlib, bzip2 and Brotli, loaded on first use (common/shared_library.h):
// only the engines' back-ends and the benchmark's competitors call them,
// so the other commands start without mapping them.
#pragma once

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <zlib.h>

#include "common/bytes.h"
#include "common/shared_library.h"

namespace vq9 {

struct ZlibApi {
  static const char* const soname;
  static constexpr const char* user = "zlib compression";
  decltype(&::compressBound) compressBound = nullptr;
  decltype(&::compress2) compress2 = nullptr;
  decltype(&::deflateInit2_) deflateInit2_ = nullptr;
  decltype(&::deflate) deflate = nullptr;
  decltype(&::deflateEnd) deflateEnd = nullptr;
  decltype(&::inflateInit_) inflateInit_ = nullptr;
  decltype(&::inflate) inflate = nullptr;
  decltype(&::inflateEnd) inflateEnd = nullptr;
  decltype(&::crc32) crc32 = nullptr;

  // What the header's inflateInit and deflateInit2 macros expand to: the
  // header's version and stream size go along for the library to check.
  int inflate_init(z_stream* s) const { return inflateInit_(s, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))); }
  int deflate_init2(z_stream* s, int level, int method, int window_bits, int mem_level, int strategy) const {
    return deflateInit2_(s, level, method, window_bits, mem_level, strategy, ZLIB_VERSION,
                         static_cast<int>(sizeof(z_stream)));
  }
  void bind(LibraryLoader& l);
};

struct Bzip2Api {
  static const char* const soname;
  static constexpr const char* user = "bzip2 compression";
  decltype(&::BZ2_bzCompressInit) BZ2_bzCompressInit = nullptr;
  decltype(&::BZ2_bzCompress) BZ2_bzCompress = nullptr;
  decltype(&::BZ2_bzCompressEnd) BZ2_bzCompressEnd = nullptr;
  decltype(&::BZ2_bzDecompressInit) BZ2_bzDecompressInit = nullptr;
  decltype(&::BZ2_bzDecompress) BZ2_bzDecompress = nullptr;
  decltype(&::BZ2_bzDecompressEnd) BZ2_bzDecompressEnd = nullptr;
  decltype(&::BZ2_bzBuffToBuffCompress) BZ2_bzBuffToBuffCompress = nullptr;
  void bind(LibraryLoader& l);
};

struct BrotliEncApi {
  static const char* const soname;
  static constexpr const char* user = "Brotli compression";
  decltype(&::BrotliEncoderMaxCompressedSize) BrotliEncoderMaxCompressedSize = nullptr;
  decltype(&::BrotliEncoderCompress) BrotliEncoderCompress = nullptr;
  decltype(&::BrotliEncoderCreateInstance) BrotliEncoderCreateInstance = nullptr;
  decltype(&::BrotliEncoderDestroyInstance) BrotliEncoderDestroyInstance = nullptr;
  decltype(&::BrotliEncoderSetParameter) BrotliEncoderSetParameter = nullptr;
  decltype(&::BrotliEncoderCompressStream) BrotliEncoderCompressStream = nullptr;
  decltype(&::BrotliEncoderHasMoreOutput) BrotliEncoderHasMoreOutput = nullptr;
  decltype(&::BrotliEncoderTakeOutput) BrotliEncoderTakeOutput = nullptr;
  decltype(&::BrotliEncoderIsFinished) BrotliEncoderIsFinished = nullptr;
  void bind(LibraryLoader& l);
};

struct BrotliDecApi {
  static const char* const soname;
  static constexpr const char* user = "Brotli decompression";
  decltype(&::BrotliDecoderCreateInstance) BrotliDecoderCreateInstance = nullptr;
  decltype(&::BrotliDecoderDestroyInstance) BrotliDecoderDestroyInstance = nullptr;
  decltype(&::BrotliDecoderDecompressStream) BrotliDecoderDecompressStream = nullptr;
  void bind(LibraryLoader& l);
};

// The tables, loading each library on first use; LibraryUnavailable when
// it cannot be loaded.
inline const ZlibApi& zlib() { return shared_library<ZlibApi>(); }
inline const Bzip2Api& bzip2() { return shared_library<Bzip2Api>(); }
inline const BrotliEncApi& brotli_enc() { return shared_library<BrotliEncApi>(); }
inline const BrotliDecApi& brotli_dec() { return shared_library<BrotliDecApi>(); }

// Whole-buffer compression in one call, each the library's own stream format:
// zlib (RFC 1950) at `level`; one bzip2 stream of `block_size_100k` blocks
// (work factor 0), for inputs of at most 2 GiB; one Brotli stream in generic
// mode. A library that cannot be loaded is LibraryUnavailable; a failure of
// the compressor is std::bad_alloc when it ran out of memory, else a
// std::runtime_error naming the library.
Bytes zlib_compress(BytesView data, int level);
Bytes bzip2_compress(BytesView data, int block_size_100k);
Bytes brotli_compress(BytesView data, int quality, int lgwin);

}  // namespace vq9
