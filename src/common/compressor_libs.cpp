/*
 * Fills the function tables of zlib, bzip2 and Brotli and builds one-call compression on them.
 * Each bind resolves the symbols of its own library, and the compress functions reach the library
 * only through its accessor. They share one path: reserve a worst-case output buffer, pass its
 * capacity in len, let the library overwrite len with the size it produced, then cut the buffer to
 * that.
 */
#include "common/compressor_libs.h"

#include <climits>
#include <new>
#include <stdexcept>
#include <string>

namespace vq9 {

// The sonames come from the build, which reads them from the libraries it
// compiled against.
const char* const ZlibApi::soname = VQ9_SONAME_ZLIB;
const char* const Bzip2Api::soname = VQ9_SONAME_BZIP2;
const char* const BrotliEncApi::soname = VQ9_SONAME_BROTLIENC;
const char* const BrotliDecApi::soname = VQ9_SONAME_BROTLIDEC;

// Each string must be the exact exported symbol name; a member without a line here stays nullptr.
void ZlibApi::bind(LibraryLoader& l) {
  l.bind(compressBound, "compressBound");
  l.bind(compress2, "compress2");
  // The trailing underscore matters: deflateInit2 and inflateInit are macros in zlib.h, so only
  // the underscored functions exist as symbols to look up.
  l.bind(deflateInit2_, "deflateInit2_");
  l.bind(deflate, "deflate");
  l.bind(deflateEnd, "deflateEnd");
  l.bind(inflateInit_, "inflateInit_");
  l.bind(inflate, "inflate");
  l.bind(inflateEnd, "inflateEnd");
  l.bind(crc32, "crc32");
}

void Bzip2Api::bind(LibraryLoader& l) {
  l.bind(BZ2_bzCompressInit, "BZ2_bzCompressInit");
  l.bind(BZ2_bzCompress, "BZ2_bzCompress");
  l.bind(BZ2_bzCompressEnd, "BZ2_bzCompressEnd");
  l.bind(BZ2_bzDecompressInit, "BZ2_bzDecompressInit");
  l.bind(BZ2_bzDecompress, "BZ2_bzDecompress");
  l.bind(BZ2_bzDecompressEnd, "BZ2_bzDecompressEnd");
  l.bind(BZ2_bzBuffToBuffCompress, "BZ2_bzBuffToBuffCompress");
}

// Brotli keeps encoder and decoder in separate libraries, hence two tables.
void BrotliEncApi::bind(LibraryLoader& l) {
  l.bind(BrotliEncoderMaxCompressedSize, "BrotliEncoderMaxCompressedSize");
  l.bind(BrotliEncoderCompress, "BrotliEncoderCompress");
  l.bind(BrotliEncoderCreateInstance, "BrotliEncoderCreateInstance");
  l.bind(BrotliEncoderDestroyInstance, "BrotliEncoderDestroyInstance");
  l.bind(BrotliEncoderSetParameter, "BrotliEncoderSetParameter");
  l.bind(BrotliEncoderCompressStream, "BrotliEncoderCompressStream");
  l.bind(BrotliEncoderHasMoreOutput, "BrotliEncoderHasMoreOutput");
  l.bind(BrotliEncoderTakeOutput, "BrotliEncoderTakeOutput");
  l.bind(BrotliEncoderIsFinished, "BrotliEncoderIsFinished");
}

void BrotliDecApi::bind(LibraryLoader& l) {
  l.bind(BrotliDecoderCreateInstance, "BrotliDecoderCreateInstance");
  l.bind(BrotliDecoderDestroyInstance, "BrotliDecoderDestroyInstance");
  l.bind(BrotliDecoderDecompressStream, "BrotliDecoderDecompressStream");
}

Bytes zlib_compress(BytesView data, int level) {
  const ZlibApi& z = zlib();
  uLongf len = z.compressBound(static_cast<uLong>(data.size()));
  Bytes out(len, '\0');
  int r = z.compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), level);
  // Other failures include a level outside -1 to 9, which zlib reports as Z_STREAM_ERROR.
  if (r == Z_MEM_ERROR) throw std::bad_alloc();
  if (r != Z_OK) throw std::runtime_error("zlib compression failed (" + std::to_string(r) + ")");
  // Without this cut the unused zero fill would trail the compressed stream.
  out.resize(len);
  return out;
}

Bytes bzip2_compress(BytesView data, int block_size_100k) {
  const Bzip2Api& bz = bzip2();
  // The output bound below must fit the library's unsigned int counters.
  if (data.size() > UINT_MAX / 2) throw std::runtime_error("bzip2 input too large");
  // Incompressible input grows, so the bound adds 1% and 600 bytes: 1,000,000 bytes reserve
  // 1,010,600. The largest accepted input, 2,147,483,647 bytes, reserves 2,168,959,083, which
  // still fits a 32-bit unsigned int.
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(len, '\0');
  // The cast is needed because the C signature lacks const; the source is only read. The final
  // zeros are silent verbosity and the default work factor.
  int r = bz.BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                      static_cast<unsigned int>(data.size()), block_size_100k, 0, 0);
  if (r == BZ_MEM_ERROR) throw std::bad_alloc();
  if (r != BZ_OK) throw std::runtime_error("bzip2 compression failed (" + std::to_string(r) + ")");
  out.resize(len);
  return out;
}

Bytes brotli_compress(BytesView data, int quality, int lgwin) {
  const BrotliEncApi& enc = brotli_enc();
  size_t len = enc.BrotliEncoderMaxCompressedSize(data.size());
  if (len == 0) len = data.size() + 1024;  // the bound overflows size_t; the call fails if the output does not fit
  Bytes out(len, '\0');
  if (!enc.BrotliEncoderCompress(quality, lgwin, BROTLI_MODE_GENERIC, data.size(),
                                 reinterpret_cast<const uint8_t*>(data.data()), &len,
                                 reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(len);
  return out;
}

}  // namespace vq9
