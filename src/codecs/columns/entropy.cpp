#include "codecs/columns/entropy.h"

#include <lzma.h>
// Magicless frames (ZSTD_f_zstd1_magicless) are in the advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "common/bounded_decode.h"
#include "common/encoder_memory.h"
#include "common/errors.h"

namespace columns::entropy {

namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Each thread reuses one compression context for the many small blocks of a
// table. A context keeps the tables of the largest frame it has made, so one
// that grew past this size is released after use: otherwise every worker
// would sooner or later hold the tables of the largest block for good, and a
// long run would need several times the memory of a short one.
constexpr size_t kKeptContextBytes = size_t{8} << 20;

std::unique_ptr<ZSTD_CCtx, CCtxDeleter>& thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx;
  if (!cctx) cctx.reset(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  return cctx;
}

[[noreturn]] void corrupt(const char* what) {
  throw vq9::VQ9Error(std::string("qcolumnar: corrupt block (") + what + ")");
}

}  // namespace

std::string zstd_compress(std::string_view data, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter>& ctx = thread_cctx();
  ZSTD_CCtx* c = ctx.get();
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  level = std::clamp(level, 1, ZSTD_maxCLevel());
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_format, ZSTD_f_zstd1_magicless);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_sizeof_CCtx(c) > kKeptContextBytes) ctx.reset();
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Decodes a block into its buffer, which it must fill exactly; failures are
// refused as corrupt with `what`, or "<what> size mismatch".
void decode_block(vq9::Compression format, const char* what, std::string_view data, char* out, size_t size,
                  const vq9::DecodeOptions& options) {
  try {
    vq9::bounded_decode_into(format, data, out, size, options);
  } catch (const vq9::DecodeError& e) {
    if (e.fault() == vq9::DecodeFault::kOutOfMemory) throw std::bad_alloc();
    if (e.fault() == vq9::DecodeFault::kSizeMismatch) corrupt((std::string(what) + " size mismatch").c_str());
    if (e.fault() == vq9::DecodeFault::kTruncated && format != vq9::Compression::kLzma2Raw)
      corrupt("zstd frame cut short");
    corrupt(what);
  }
}

void zstd_decompress(std::string_view data, char* out, size_t size) {
  decode_block(vq9::Compression::kZstdMagicless, "zstd", data, out, size, {});
}

uint32_t lzma2_dict_size(uint64_t size) {
  const uint64_t cap = 1536ULL << 20;
  uint64_t d = std::max<uint64_t>(size, 4096);
  d = (d + 4095) / 4096 * 4096;
  return static_cast<uint32_t>(std::min(d, cap));
}

std::string lzma2_compress(std::string_view data, int preset) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, static_cast<uint32_t>(std::clamp(preset, 0, 9))))
    throw std::runtime_error("bad lzma preset");
  opt.dict_size = std::min(opt.dict_size, lzma2_dict_size(data.size()));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(data.size() + data.size() / 16 + 256, '\0');
  size_t out_pos = 0;
  lzma_ret r = lzma_raw_buffer_encode(filters, vq9::encoder_allocator(), reinterpret_cast<const uint8_t*>(data.data()),
                                      data.size(), reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size());
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) throw std::runtime_error("lzma2 compression failed (" + std::to_string(r) + ")");
  out.resize(out_pos);
  return out;
}

void lzma2_decompress(std::string_view data, char* out, size_t size) {
  vq9::DecodeOptions options;
  options.lzma2_dict_size = lzma2_dict_size(size);
  decode_block(vq9::Compression::kLzma2Raw, "lzma2", data, out, size, options);
}

}  // namespace columns::entropy
