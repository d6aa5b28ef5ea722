#include "common/compressor_libs.h"

namespace vq9 {

// The sonames come from the build, which reads them from the libraries it
// compiled against.
const char* const ZlibApi::soname = VQ9_SONAME_ZLIB;
const char* const Bzip2Api::soname = VQ9_SONAME_BZIP2;
const char* const BrotliEncApi::soname = VQ9_SONAME_BROTLIENC;
const char* const BrotliDecApi::soname = VQ9_SONAME_BROTLIDEC;

void ZlibApi::bind(LibraryLoader& l) {
  l.bind(compressBound, "compressBound");
  l.bind(compress2, "compress2");
  l.bind(deflateInit2_, "deflateInit2_");
  l.bind(deflate, "deflate");
  l.bind(deflateEnd, "deflateEnd");
  l.bind(inflateInit_, "inflateInit_");
  l.bind(inflate, "inflate");
  l.bind(inflateEnd, "inflateEnd");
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

}  // namespace vq9
