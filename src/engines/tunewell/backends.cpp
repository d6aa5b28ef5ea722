#include "engines/tunewell/backends.h"

#include <lzma.h>
#include <zstd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/compressor_libs.h"
#include "common/errors.h"
#include "common/xz_dictionary.h"

namespace tunewell {

namespace {

using vq9::VQ9Error;

// Output buffers grow by doubling up to the caller's ceiling; the first step
// is sized from the input so that small streams need one allocation.
size_t next_size(size_t have, size_t max_out) {
  const size_t want = have < 4096 ? 4096 : (have > std::numeric_limits<size_t>::max() / 2 ? have : have * 2);
  return want > max_out + 1 ? max_out + 1 : want;
}

[[noreturn]] void too_large(const char* codec) {
  throw VQ9Error(std::string(codec) + " payload decodes to more than the column can hold");
}

// Makes room for more output once `produced` bytes fill `out`. The buffer
// reaches at most max_out + 1 bytes, so that output beyond the ceiling shows;
// it is refused here or in finish().
void grow(Bytes& out, size_t produced, size_t max_out, const char* codec) {
  if (produced > max_out) too_large(codec);
  out.resize(next_size(out.size(), max_out));
}

// The output of a stream that ended with `unread` input bytes left after it.
Bytes finish(Bytes& out, size_t produced, size_t max_out, size_t unread, const char* codec) {
  if (produced > max_out) too_large(codec);
  if (unread != 0) throw VQ9Error("corrupt " + std::string(codec) + " payload (bytes after the end of the stream)");
  out.resize(produced);
  return std::move(out);
}

// ---- xz: raw LZMA2, one filter, preset 9 | extreme -------------------------

// Preset 9 with the extreme flag: a 64 MiB dictionary. A raw stream records
// no dictionary size, and no match reaches further back than the bytes seen
// so far, so a coder working on at most `bytes` bytes is given the smallest
// power of two (4 KiB or more) that covers them instead: the decoder then
// reads every stream of that length exactly as with 64 MiB, and the encoder
// writes the same kind of stream (byte for byte the same in our tests)
// without reserving ~700 MiB for its match finder on every call.
lzma_options_lzma xz_options(size_t bytes) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME)) throw std::runtime_error("lzma preset unavailable");
  opt.dict_size = vq9::fitted_xz_dictionary(opt.dict_size, bytes);
  return opt;
}

Bytes xz_c(BytesView data) {
  lzma_options_lzma opt = xz_options(data.size());
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // An upper bound for raw LZMA2: the data in uncompressed chunks (3 header
  // bytes per 64 KiB) plus the end marker, with room to spare.
  Bytes out(data.size() + data.size() / 1024 + 64, '\0');
  size_t out_pos = 0;
  lzma_ret r = lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                      reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size());
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) throw std::runtime_error("raw LZMA2 compression failed (" + std::to_string(r) + ")");
  out.resize(out_pos);
  return out;
}

Bytes xz_d(BytesView data, size_t max_out) {
  lzma_options_lzma opt = xz_options(max_out);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_decoder(&strm, filters);
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) throw std::runtime_error("raw LZMA2 decoder initialisation failed");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  Bytes out;
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) grow(out, produced, max_out, "xz");
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    strm.avail_out = out.size() - produced;
    r = lzma_code(&strm, LZMA_FINISH);
    produced = out.size() - strm.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_OK) {
      if (strm.avail_out != 0) throw VQ9Error("corrupt xz payload (cut short)");
      continue;
    }
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (r == LZMA_BUF_ERROR) throw VQ9Error("corrupt xz payload (cut short)");
    throw VQ9Error("corrupt xz payload");
  }
  return finish(out, produced, max_out, strm.avail_in, "xz");
}

// ---- bzip2 ------------------------------------------------------------------

Bytes bz_c(BytesView data) { return vq9::bzip2_compress(data, 9); }

Bytes bz_d(BytesView data, size_t max_out) {
  const vq9::Bzip2Api& bz = vq9::bzip2();
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  if (bz.BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::bad_alloc();
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, bz.BZ2_bzDecompressEnd);
  if (data.size() > std::numeric_limits<unsigned>::max()) throw VQ9Error("corrupt bz2 payload");
  s.next_in = const_cast<char*>(data.data());
  s.avail_in = static_cast<unsigned>(data.size());
  Bytes out;
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) grow(out, produced, max_out, "bz2");
    const size_t room = std::min<size_t>(out.size() - produced, std::numeric_limits<unsigned>::max());
    s.next_out = out.data() + produced;
    s.avail_out = static_cast<unsigned>(room);
    int r = bz.BZ2_bzDecompress(&s);
    produced += room - s.avail_out;
    if (r == BZ_STREAM_END) break;
    if (r != BZ_OK) throw VQ9Error("corrupt bz2 payload");
    if (s.avail_in == 0 && s.avail_out != 0) throw VQ9Error("corrupt bz2 payload (cut short)");
  }
  return finish(out, produced, max_out, s.avail_in, "bz2");
}

// ---- zlib (RFC 1950 wrapper, level 9, 15-bit window) ------------------------

Bytes zl_c(BytesView data) { return vq9::zlib_compress(data, 9); }

Bytes zl_d(BytesView data, size_t max_out) {
  const vq9::ZlibApi& z = vq9::zlib();
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (z.inflate_init(&s) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&s, z.inflateEnd);
  if (data.size() > std::numeric_limits<uInt>::max()) throw VQ9Error("corrupt zlib payload");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  Bytes out;
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) grow(out, produced, max_out, "zlib");
    const size_t room = std::min<size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
    s.next_out = reinterpret_cast<Bytef*>(out.data()) + produced;
    s.avail_out = static_cast<uInt>(room);
    int r = z.inflate(&s, Z_NO_FLUSH);
    produced += room - s.avail_out;
    if (r == Z_STREAM_END) break;
    if (r == Z_MEM_ERROR) throw std::bad_alloc();
    if (r == Z_BUF_ERROR && s.avail_in == 0) throw VQ9Error("corrupt zlib payload (cut short)");
    if (r != Z_OK && r != Z_BUF_ERROR) throw VQ9Error("corrupt zlib payload");
  }
  return finish(out, produced, max_out, s.avail_in, "zlib");
}

// ---- Zstandard (level 19, one frame with its content size) ------------------

Bytes zs_c(BytesView data) {
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 19);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Bytes zs_d(BytesView data, size_t max_out) {
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) throw VQ9Error("corrupt zstd payload");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > max_out) too_large("zstd");
  const size_t frame = ZSTD_findFrameCompressedSize(data.data(), data.size());
  if (ZSTD_isError(frame)) throw VQ9Error("corrupt zstd payload (cut short)");
  if (frame != data.size()) throw VQ9Error("corrupt zstd payload (bytes after the end of the stream)");
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw std::bad_alloc();
  // A declared size (at most max_out) is the whole output: one allocation.
  Bytes out(declared != ZSTD_CONTENTSIZE_UNKNOWN ? std::max<size_t>(declared, 1) : 0, '\0');
  size_t produced = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    if (produced == out.size()) grow(out, produced, max_out, "zstd");
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(r)) throw VQ9Error("corrupt zstd payload");
    if (r == 0) break;
    if (in.pos == in.size && ob.pos < ob.size) throw VQ9Error("corrupt zstd payload (cut short)");
  }
  if (produced > max_out) too_large("zstd");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && produced != declared) throw VQ9Error("corrupt zstd payload");
  out.resize(produced);
  return out;
}

// ---- Brotli (quality 11, 22-bit window, generic mode) -----------------------

Bytes br_c(BytesView data) { return vq9::brotli_compress(data, 11, 22); }

Bytes br_d(BytesView data, size_t max_out) {
  const vq9::BrotliDecApi& dec = vq9::brotli_dec();
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      dec.BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), dec.BrotliDecoderDestroyInstance);
  if (!st) throw std::bad_alloc();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = data.size();
  Bytes out;
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) grow(out, produced, max_out, "brotli");
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    size_t avail_out = out.size() - produced;
    BrotliDecoderResult r =
        dec.BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw VQ9Error("corrupt brotli payload (cut short)");
    throw VQ9Error("corrupt brotli payload");
  }
  return finish(out, produced, max_out, avail_in, "brotli");
}

const Codec kCodecs[] = {
    {"xz", xz_c, xz_d}, {"zstd", zs_c, zs_d}, {"bz2", bz_c, bz_d}, {"zlib", zl_c, zl_d}, {"brotli", br_c, br_d},
};

}  // namespace

const Codec& CODECS(int id) {
  if (id < 0 || id > 4) throw std::out_of_range("unknown codec id " + std::to_string(id));
  return kCodecs[id];
}

const std::vector<int>& AVAIL() {
  static const std::vector<int> ids = {kXz, kBz2, kZlib, kZstd, kBrotli};
  return ids;
}

void append_varint(Bytes& out, std::span<const int64_t> values) { vq9::append_signed_varints(out, values); }

Bytes varint(std::span<const int64_t> values) {
  Bytes out;
  out.reserve(values.size() * 2);
  append_varint(out, values);
  return out;
}

Unvarint unvarint(BytesView buf, uint64_t n) {
  if (n > buf.size()) throw VQ9Error("varint stream ends before its last value");
  Unvarint res;
  res.values.resize(static_cast<size_t>(n));
  size_t pos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t value = 0;
    switch (vq9::read_padded_varint(buf, pos, value)) {
      case vq9::VarintStatus::kOk:
        break;
      case vq9::VarintStatus::kTruncated:
        throw VQ9Error("varint stream ends before its last value");
      case vq9::VarintStatus::kTooLong:
        throw VQ9Error("varint value out of the 64-bit range");
    }
    res.values[static_cast<size_t>(i)] = unzig(value);
  }
  res.consumed = pos;
  return res;
}

}  // namespace tunewell
