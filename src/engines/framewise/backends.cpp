#include "engines/framewise/backends.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/bounded_decode.h"
#include "common/compressor_libs.h"
#include "common/errors.h"

namespace framewise {

namespace {

using vq9::VQ9Error;

[[noreturn]] void too_large() { throw VQ9Error("decoded stream exceeds its size limit"); }

// One stream through the bounded decoders, its failures worded as this
// container's refusals.
Bytes decode(vq9::Compression format, const char* codec, BytesView data, uint64_t max_out,
             vq9::DecodeOptions options = {}) {
  options.cap = max_out;
  try {
    return vq9::bounded_decode(format, data, options);
  } catch (const vq9::DecodeError& e) {
    switch (e.fault()) {
      case vq9::DecodeFault::kOverCap:
        too_large();
      case vq9::DecodeFault::kTruncated:
        throw VQ9Error("corrupt " + std::string(codec) + " stream (input ended early)");
      case vq9::DecodeFault::kTrailing:
        throw VQ9Error("corrupt " + std::string(codec) + " stream (data after its end)");
      case vq9::DecodeFault::kOutOfMemory:
        throw std::bad_alloc();
      default:
        throw VQ9Error("corrupt " + std::string(codec) + " stream");
    }
  }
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
  vq9::DecodeOptions options;
  options.lzma2_dict_size = xz_options(max_out).dict_size;
  return decode(vq9::Compression::kLzma2Raw, "xz", data, max_out, options);
}

Bytes zstd_compress(BytesView data) {
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 19);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Frames one after another, as the format allows, until the input is used up.
Bytes zstd_decompress(BytesView data, uint64_t max_out) {
  vq9::DecodeOptions options;
  options.concatenated = true;
  // A first frame that declares more than the ceiling is refused before it
  // is decoded.
  if (std::optional<uint64_t> declared = vq9::declared_decoded_size(vq9::Compression::kZstd, data);
      declared && *declared > max_out)
    too_large();
  return decode(vq9::Compression::kZstd, "zstd", data, max_out, options);
}

// Consecutive bzip2 streams until the input is used up.
Bytes bz2_decompress(BytesView data, uint64_t max_out) {
  vq9::DecodeOptions options;
  options.concatenated = true;
  return decode(vq9::Compression::kBzip2, "bzip2", data, max_out, options);
}

// One zlib stream; bytes after its end are left unread.
Bytes zlib_decompress(BytesView data, uint64_t max_out) {
  vq9::DecodeOptions options;
  options.allow_trailing = true;
  return decode(vq9::Compression::kZlib, "zlib", data, max_out, options);
}

Bytes brotli_decompress(BytesView data, uint64_t max_out) {
  return decode(vq9::Compression::kBrotli, "brotli", data, max_out);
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
