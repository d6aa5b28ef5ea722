#include "engines/tunewell/backends.h"

#include <lzma.h>
#include <zstd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/bounded_decode.h"
#include "common/compressor_libs.h"
#include "common/errors.h"
#include "common/xz_dictionary.h"

namespace tunewell {

namespace {

using vq9::VQ9Error;

[[noreturn]] void too_large(const char* codec) {
  throw VQ9Error(std::string(codec) + " payload decodes to more than the column can hold");
}

// One payload through the bounded decoders, its failures worded as this
// container's refusals.
Bytes decode(vq9::Compression format, const char* codec, BytesView data, size_t max_out, uint32_t dict_size = 0) {
  vq9::DecodeOptions options;
  options.cap = max_out;
  options.lzma2_dict_size = dict_size;
  try {
    return vq9::bounded_decode(format, data, options);
  } catch (const vq9::DecodeError& e) {
    switch (e.fault()) {
      case vq9::DecodeFault::kOverCap:
        too_large(codec);
      case vq9::DecodeFault::kTruncated:
        throw VQ9Error("corrupt " + std::string(codec) + " payload (cut short)");
      case vq9::DecodeFault::kTrailing:
        throw VQ9Error("corrupt " + std::string(codec) + " payload (bytes after the end of the stream)");
      case vq9::DecodeFault::kOutOfMemory:
        throw std::bad_alloc();
      default:
        throw VQ9Error("corrupt " + std::string(codec) + " payload");
    }
  }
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
  return decode(vq9::Compression::kLzma2Raw, "xz", data, max_out, xz_options(max_out).dict_size);
}

// ---- bzip2 ------------------------------------------------------------------

Bytes bz_c(BytesView data) { return vq9::bzip2_compress(data, 9); }

Bytes bz_d(BytesView data, size_t max_out) { return decode(vq9::Compression::kBzip2, "bz2", data, max_out); }

// ---- zlib (RFC 1950 wrapper, level 9, 15-bit window) ------------------------

Bytes zl_c(BytesView data) { return vq9::zlib_compress(data, 9); }

Bytes zl_d(BytesView data, size_t max_out) { return decode(vq9::Compression::kZlib, "zlib", data, max_out); }

// ---- Zstandard (level 19, one frame with its content size) ------------------

Bytes zs_c(BytesView data) {
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 19);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Bytes zs_d(BytesView data, size_t max_out) { return decode(vq9::Compression::kZstd, "zstd", data, max_out); }

// ---- Brotli (quality 11, 22-bit window, generic mode) -----------------------

Bytes br_c(BytesView data) { return vq9::brotli_compress(data, 11, 22); }

Bytes br_d(BytesView data, size_t max_out) { return decode(vq9::Compression::kBrotli, "brotli", data, max_out); }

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
