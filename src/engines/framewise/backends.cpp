#include "engines/framewise/backends.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/compressor_libs.h"
#include "common/errors.h"

namespace framewise {

namespace {

using vq9::VQ9Error;

// Decoders grow their output in steps of at most this much, so a stream that
// claims a huge size costs memory only as its data really arrives.
constexpr size_t GROW_STEP = size_t{1} << 22;

[[noreturn]] void too_large() { throw VQ9Error("decoded stream exceeds its size limit"); }

// Makes room for at least one more byte of output. The buffer may reach
// max_out + 1 bytes, so that output of exactly max_out bytes can be told
// from more; more is refused.
void grow(Bytes& out, size_t used, uint64_t max_out) {
  if (used > max_out) too_large();
  uint64_t want = std::min<uint64_t>({max_out + 1, used + std::max<size_t>(used, 4096), used + GROW_STEP});
  out.resize(static_cast<size_t>(want));
}

// The decoded bytes, refused when they exceed max_out.
Bytes finish(Bytes& out, size_t used, uint64_t max_out) {
  if (used > max_out) too_large();
  out.resize(used);
  return std::move(out);
}

// Preset 9 (a 64 MiB dictionary), with the dictionary cut to `span`: no
// match reaches further back than the data's start, so a dictionary as long
// as the data (the input when encoding, the output ceiling when decoding)
// gives the same stream while sparing the set-up of a large one.
lzma_options_lzma xz_options(uint64_t span) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9)) throw std::runtime_error("xz preset 9 unavailable");
  opt.dict_size = static_cast<uint32_t>(std::clamp<uint64_t>(span, LZMA_DICT_SIZE_MIN, opt.dict_size));
  return opt;
}

Bytes xz_compress(BytesView data) {
  lzma_options_lzma opt = xz_options(data.size());
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("xz encoder failed to start");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
  Bytes out(data.size() + data.size() / 16 + 4096, '\0');
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  size_t used = 0;
  for (;;) {
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    strm.avail_out = out.size() - used;
    lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    used = out.size() - strm.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw std::runtime_error("xz compression failed");
    if (strm.avail_out == 0) out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

Bytes xz_decompress(BytesView data, uint64_t max_out) {
  lzma_options_lzma opt = xz_options(max_out);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) throw std::runtime_error("xz decoder failed to start");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  Bytes out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) grow(out, used, max_out);
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    strm.avail_out = out.size() - used;
    lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    used = out.size() - strm.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_OK && strm.avail_out == 0) continue;
    // LZMA_OK or LZMA_BUF_ERROR with output room left: the input ran out
    // before the end marker.
    if (r == LZMA_OK || r == LZMA_BUF_ERROR) throw VQ9Error("corrupt xz stream (input ended early)");
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    throw VQ9Error("corrupt xz stream");
  }
  return finish(out, used, max_out);
}

Bytes zstd_compress(BytesView data) {
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 19);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Bytes zstd_decompress(BytesView data, uint64_t max_out) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw std::bad_alloc();
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) throw VQ9Error("corrupt zstd stream");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > max_out) too_large();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  Bytes out;
  size_t used = 0;
  // Frames one after another, as the format allows, until the input is used up.
  for (;;) {
    if (used == out.size()) grow(out, used, max_out);
    ZSTD_outBuffer ob{out.data(), out.size(), used};
    size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(r)) throw VQ9Error("corrupt zstd stream");
    used = ob.pos;
    if (r == 0) {
      if (in.pos == in.size) break;
    } else if (in.pos == in.size && ob.pos < ob.size) {
      // All input taken and output room left, yet the frame is unfinished.
      throw VQ9Error("corrupt zstd stream (input ended early)");
    }
  }
  return finish(out, used, max_out);
}

// Reads consecutive bzip2 streams until the input is used up.
Bytes bz2_decompress(BytesView data, uint64_t max_out) {
  const vq9::Bzip2Api& bz = vq9::bzip2();
  Bytes out;
  size_t used = 0;
  size_t pos = 0;
  do {
    bz_stream strm{};
    if (bz.BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) throw std::bad_alloc();
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&strm, bz.BZ2_bzDecompressEnd);
    for (;;) {
      if (used == out.size()) grow(out, used, max_out);
      size_t in_left = std::min<size_t>(data.size() - pos, UINT_MAX);
      size_t out_left = std::min<size_t>(out.size() - used, UINT_MAX);
      strm.next_in = const_cast<char*>(data.data()) + pos;
      strm.avail_in = static_cast<unsigned int>(in_left);
      strm.next_out = out.data() + used;
      strm.avail_out = static_cast<unsigned int>(out_left);
      int r = bz.BZ2_bzDecompress(&strm);
      pos += in_left - strm.avail_in;
      used += out_left - strm.avail_out;
      if (r == BZ_STREAM_END) break;
      if (r != BZ_OK) throw VQ9Error("corrupt bzip2 stream");
      if (strm.avail_out != 0 && pos == data.size()) throw VQ9Error("corrupt bzip2 stream (input ended early)");
    }
  } while (pos < data.size());
  return finish(out, used, max_out);
}

Bytes zlib_decompress(BytesView data, uint64_t max_out) {
  const vq9::ZlibApi& z = vq9::zlib();
  z_stream strm{};
  if (z.inflate_init(&strm) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&strm, z.inflateEnd);
  Bytes out;
  size_t used = 0;
  size_t pos = 0;
  for (;;) {
    if (used == out.size()) grow(out, used, max_out);
    size_t in_left = std::min<size_t>(data.size() - pos, UINT_MAX);
    size_t out_left = std::min<size_t>(out.size() - used, UINT_MAX);
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data())) + pos;
    strm.avail_in = static_cast<uInt>(in_left);
    strm.next_out = reinterpret_cast<Bytef*>(out.data()) + used;
    strm.avail_out = static_cast<uInt>(out_left);
    int r = z.inflate(&strm, Z_NO_FLUSH);
    pos += in_left - strm.avail_in;
    used += out_left - strm.avail_out;
    if (r == Z_STREAM_END) break;
    if (r == Z_OK) continue;
    if (r == Z_BUF_ERROR && strm.avail_out == 0) continue;
    if (r == Z_BUF_ERROR) throw VQ9Error("corrupt zlib stream (input ended early)");
    if (r == Z_MEM_ERROR) throw std::bad_alloc();
    throw VQ9Error("corrupt zlib stream");
  }
  return finish(out, used, max_out);
}

Bytes brotli_decompress(BytesView data, uint64_t max_out) {
  const vq9::BrotliDecApi& dec = vq9::brotli_dec();
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      dec.BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), dec.BrotliDecoderDestroyInstance);
  if (!st) throw std::bad_alloc();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = data.size();
  Bytes out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) grow(out, used, max_out);
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t avail_out = out.size() - used;
    BrotliDecoderResult r =
        dec.BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    used = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw VQ9Error("corrupt brotli stream (input ended early)");
    throw VQ9Error("corrupt brotli stream");
  }
  if (avail_in != 0) throw VQ9Error("corrupt brotli stream (data after its end)");
  return finish(out, used, max_out);
}

}  // namespace

const std::vector<int>& available_codecs() {
  static const std::vector<int> ids = {CODEC_XZ, CODEC_BZ2, CODEC_ZLIB, CODEC_ZSTD, CODEC_BROTLI};
  return ids;
}

Bytes codec_compress(int id, BytesView data) {
  switch (id) {
    case CODEC_XZ:
      return xz_compress(data);
    case CODEC_ZSTD:
      return zstd_compress(data);
    case CODEC_BZ2:
      return vq9::bzip2_compress(data, 9);
    case CODEC_ZLIB:
      return vq9::zlib_compress(data, 9);
    case CODEC_BROTLI:
      return vq9::brotli_compress(data, 11, 22);
  }
  throw VQ9Error("unknown codec id " + std::to_string(id));
}

Bytes codec_decompress(int id, BytesView data, uint64_t max_out) {
  switch (id) {
    case CODEC_XZ:
      return xz_decompress(data, max_out);
    case CODEC_ZSTD:
      return zstd_decompress(data, max_out);
    case CODEC_BZ2:
      return bz2_decompress(data, max_out);
    case CODEC_ZLIB:
      return zlib_decompress(data, max_out);
    case CODEC_BROTLI:
      return brotli_decompress(data, max_out);
  }
  throw VQ9Error("unknown codec id " + std::to_string(id));
}

void append_varints(Bytes& out, std::span<const int64_t> vals) { vq9::append_signed_varints(out, vals); }

Bytes varint(std::span<const int64_t> vals) {
  Bytes out;
  append_varints(out, vals);
  return out;
}

size_t unvarint_into(BytesView buf, size_t n, size_t pos, std::span<int64_t> out) {
  if (out.size() < n) throw std::invalid_argument("unvarint: output too small");
  for (size_t i = 0; i < n; ++i) {
    uint64_t value = 0;
    switch (vq9::read_padded_varint(buf, pos, value)) {
      case vq9::VarintStatus::kOk:
        break;
      case vq9::VarintStatus::kTruncated:
        throw VQ9Error("truncated varint stream");
      case vq9::VarintStatus::kTooLong:
        throw VQ9Error("varint value exceeds 64 bits");
    }
    out[i] = unzig(value);
  }
  return pos;
}

std::pair<std::vector<int64_t>, size_t> unvarint(BytesView buf, size_t n, size_t pos) {
  // Every value takes at least one byte: a count beyond the bytes left cannot
  // be satisfied and is refused before anything is allocated.
  if (pos > buf.size() || n > buf.size() - pos) throw VQ9Error("truncated varint stream");
  std::vector<int64_t> vals(n);
  size_t end = unvarint_into(buf, n, pos, vals);
  return {std::move(vals), end};
}

}  // namespace framewise
