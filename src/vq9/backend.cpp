#include "vq9/backend.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/encoder_memory.h"
#include "common/xz_dictionary.h"
#include "common/xz_encode.h"

namespace vq9 {

namespace {

// Encoders running at once on worker threads share a memory budget: an xz -9
// encoder alone may claim several hundred MiB for a large input.
class EncoderBudget {
 public:
  explicit EncoderBudget(uint64_t total) : total_(total) {}
  void acquire(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // A request larger than the whole budget runs alone.
    cv_.wait(lock, [&] { return used_ == 0 || used_ + n <= total_; });
    used_ += n;
  }
  void release(uint64_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      used_ -= n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t total_;
  uint64_t used_ = 0;
};

EncoderBudget& encoder_budget() {
  static EncoderBudget budget(XZ_ENCODE_MEMORY_BUDGET);
  return budget;
}

// The LZMA2 options of a preset for `size` input bytes; false for an invalid
// preset. Fields the preset leaves alone are zero, so two results compare
// whole.
bool xz_options(int preset, uint64_t size, lzma_options_lzma& opt) {
  std::memset(&opt, 0, sizeof opt);
  if (preset < 0 || preset > 9 || lzma_lzma_preset(&opt, static_cast<uint32_t>(preset))) return false;
  opt.dict_size = vq9::fitted_xz_dictionary(opt.dict_size, size);
  return true;
}

// The xz stream of `data` at `preset`; with a limit, nothing once the stream
// reaches it.
std::optional<Bytes> xz_compress(BytesView data, int preset, std::optional<uint64_t> limit = std::nullopt,
                                 std::atomic<uint64_t>* shared = nullptr) {
  if (preset < 0 || preset > 9) throw std::invalid_argument("Invalid compression preset: " + std::to_string(preset));
  // What the encoder will touch: its full tables for large inputs, far less
  // for small ones (pages of the dictionary it never reaches stay untouched).
  uint64_t need = std::min<uint64_t>(lzma_easy_encoder_memusage(static_cast<uint32_t>(preset)),
                                     static_cast<uint64_t>(data.size()) * 12 + (1ULL << 20));
  encoder_budget().acquire(need);
  struct Release {
    uint64_t n;
    ~Release() { encoder_budget().release(n); }
  } release{need};
  // The streaming encoder leaves the sizes out of the block header, which
  // keeps each payload 4 bytes smaller than the one-call buffer encoder.
  // The preset's options, with the dictionary cut down to the input's size
  // (never below 4 KiB): a dictionary larger than the input finds no more
  // matches, and the smaller tables spare the encoder and every decoder
  // memory and time.
  lzma_options_lzma opt;
  if (!xz_options(preset, data.size(), opt)) throw std::invalid_argument("Invalid compression preset");
  auto fail = [](XzStage, lzma_ret r) {
    return std::make_exception_ptr(std::runtime_error("xz compression failed (" + std::to_string(r) + ")"));
  };
  if (limit) return xz_encode_below(data, opt, *limit, fail, encoder_allocator(), shared);
  return xz_encode(data, opt, fail, encoder_allocator());
}

int zstd_level(int preset) { return std::min(preset >= 10 ? preset : 3, ZSTD_maxCLevel()); }

Bytes zstd_compress(BytesView data, int preset) {
  const int level = zstd_level(preset);
  Bytes out(ZSTD_compressBound(data.size()), '\0');
  // ZSTD_compress records the content size in the frame header.
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// One byte past the ceiling: the most a decoder is asked for, so that output
// beyond the ceiling is seen. An all-ones ceiling means no limit at all and
// must not wrap to zero.
uint64_t output_limit(uint64_t max_out) {
  return max_out == std::numeric_limits<uint64_t>::max() ? max_out : max_out + 1;
}

// Grows `out` geometrically but never past `limit` bytes.
void grow(Bytes& out, uint64_t limit) {
  uint64_t next = std::max<uint64_t>(out.size() * 2, 1 << 16);
  next = std::min<uint64_t>(next, limit);
  out.resize(static_cast<size_t>(next));
}

// The decoded size an .xz stream's index records, or nothing when `data` is
// not one well-formed .xz stream ending at its footer. Only a sizing hint:
// the decoder checks the index against the blocks it decodes.
std::optional<uint64_t> xz_indexed_size(BytesView data) {
  static constexpr unsigned char XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  if (data.size() < 2 * LZMA_STREAM_HEADER_SIZE || std::memcmp(data.data(), XZ_MAGIC, sizeof XZ_MAGIC) != 0)
    return std::nullopt;
  const auto* end = reinterpret_cast<const uint8_t*>(data.data()) + data.size();
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return std::nullopt;
  if (footer.backward_size > data.size() - 2 * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
  const size_t index_size = static_cast<size_t>(footer.backward_size);
  lzma_index* index = nullptr;
  uint64_t memlimit = 1u << 20;
  size_t in_pos = 0;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, end - LZMA_STREAM_HEADER_SIZE - index_size, &in_pos,
                               index_size) != LZMA_OK)
    return std::nullopt;
  const uint64_t size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return size;
}

// After one lzma_code call of a decoder: true at the end of the stream,
// false when decoding goes on, the error of the stream otherwise (a buffer
// error with no input left means the input ended before the stream did).
bool xz_step_ends(lzma_ret r, const lzma_stream& strm) {
  if (r == LZMA_STREAM_END) return true;
  if (r == LZMA_OK) return false;
  if (r == LZMA_BUF_ERROR) {
    if (strm.avail_in == 0)
      throw KindError("EOFError", "Compressed data ended before the end-of-stream marker was reached");
    return false;
  }
  if (r == LZMA_MEM_ERROR) throw KindError("MemoryError", "", ErrorCode::kResourceExhausted);
  if (r == LZMA_MEMLIMIT_ERROR) throw KindError("LZMAError", "Memory usage limit exceeded");
  throw KindError("LZMAError", "Corrupt input data");
}

Bytes xz_decompress(BytesView data, uint64_t max_out) {
  if (data.empty()) return Bytes();
  lzma_stream strm = LZMA_STREAM_INIT;
  // Recognises .xz and the legacy .lzma format; stops after the first stream.
  lzma_ret r = lzma_auto_decoder(&strm, XZ_DECODE_MEMLIMIT, 0);
  if (r == LZMA_MEM_ERROR) throw KindError("MemoryError", "", ErrorCode::kResourceExhausted);
  if (r != LZMA_OK) throw KindError("LZMAError", "decoder initialisation failed");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);

  const uint64_t limit = output_limit(max_out);
  // The buffer starts at the size the index records, one byte over so the
  // decoder reaches the end of the stream without a regrowth, else at a
  // guess. The index is not trusted for more than 256 times the payload (at
  // least 1 MiB, at most 64 MiB): past that the buffer grows as it fills.
  uint64_t first = std::max<uint64_t>(data.size() * 4, 1 << 16);
  if (std::optional<uint64_t> indexed = xz_indexed_size(data))
    first = std::min<uint64_t>({*indexed, std::max<uint64_t>(data.size() * 256, 1 << 20), 64ULL << 20}) + 1;
  Bytes out;
  out.resize(static_cast<size_t>(std::min<uint64_t>(first, limit)));
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) break;
      grow(out, limit);
    }
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    strm.avail_out = out.size() - produced;
    r = lzma_code(&strm, LZMA_FINISH);
    produced = out.size() - strm.avail_out;
    if (xz_step_ends(r, strm)) break;
  }
  if (produced > max_out) throw VQ9Error("xz output exceeds decode ceiling");
  out.resize(produced);
  return out;
}

Bytes zstd_decompress(BytesView data, uint64_t max_out) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw KindError("MemoryError", "", ErrorCode::kResourceExhausted);
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > max_out)
    throw VQ9Error("zstd output exceeds decode ceiling");

  // One frame, decoded through the streaming decoder into a buffer that
  // starts at the declared size (capped, so a lying header claims nothing up
  // front) and grows up to the ceiling.
  const uint64_t limit = output_limit(max_out);
  uint64_t first = 1 << 16;
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN)
    first = std::min<uint64_t>(declared, 64ULL << 20);
  Bytes out;
  out.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(first, 1), limit)));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t produced = 0;
  bool finished = false;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) break;
      grow(out, limit);
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(r)) throw VQ9Error("corrupt zstd stream");
    if (r == 0) {
      finished = true;
      break;
    }
    // The decoder wants more input but there is none: the frame was cut short.
    if (in.pos == in.size && ob.pos < ob.size) throw VQ9Error("corrupt zstd stream");
  }
  if (produced > max_out) throw VQ9Error("zstd output exceeds decode ceiling");
  if (!finished) throw VQ9Error("corrupt zstd stream");
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN && produced != declared)
    throw VQ9Error("corrupt zstd stream");
  out.resize(produced);
  return out;
}

// The piece size of the streaming decoders.
constexpr size_t PIECE = size_t{1} << 20;

void xz_decompress_to(BytesView data, uint64_t max_out, const std::function<void(Bytes&&)>& emit) {
  if (data.empty()) return;
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret r = lzma_auto_decoder(&strm, XZ_DECODE_MEMLIMIT, 0);
  if (r == LZMA_MEM_ERROR) throw KindError("MemoryError", "", ErrorCode::kResourceExhausted);
  if (r != LZMA_OK) throw KindError("LZMAError", "decoder initialisation failed");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);

  Bytes out(PIECE, '\0');
  size_t produced = 0;
  uint64_t total = 0;
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  for (;;) {
    if (produced == out.size()) {
      total += produced;
      if (total > max_out) throw VQ9Error("xz output exceeds decode ceiling");
      emit(std::move(out));
      out.assign(PIECE, '\0');
      produced = 0;
    }
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    strm.avail_out = out.size() - produced;
    r = lzma_code(&strm, LZMA_FINISH);
    produced = out.size() - strm.avail_out;
    if (xz_step_ends(r, strm)) break;
  }
  total += produced;
  if (total > max_out) throw VQ9Error("xz output exceeds decode ceiling");
  out.resize(produced);
  if (produced) emit(std::move(out));
}

void zstd_decompress_to(BytesView data, uint64_t max_out, const std::function<void(Bytes&&)>& emit) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw KindError("MemoryError", "", ErrorCode::kResourceExhausted);
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  const bool known = declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN;
  if (known && declared > max_out) throw VQ9Error("zstd output exceeds decode ceiling");

  Bytes out(PIECE, '\0');
  size_t produced = 0;
  uint64_t total = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    if (produced == out.size()) {
      total += produced;
      if (total > max_out) throw VQ9Error("zstd output exceeds decode ceiling");
      emit(std::move(out));
      out.assign(PIECE, '\0');
      produced = 0;
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    produced = ob.pos;
    if (ZSTD_isError(r)) throw VQ9Error("corrupt zstd stream");
    if (r == 0) break;
    // The decoder wants more input but there is none: the frame was cut short.
    if (in.pos == in.size && ob.pos < ob.size) throw VQ9Error("corrupt zstd stream");
  }
  total += produced;
  if (total > max_out) throw VQ9Error("zstd output exceeds decode ceiling");
  if (known && total != declared) throw VQ9Error("corrupt zstd stream");
  out.resize(produced);
  if (produced) emit(std::move(out));
}

// Runs a decoder and turns its failures into the refusal of a corrupt
// payload: decoder errors by their kind, an allocation failure as a memory
// error; refusals already raised pass through.
template <typename Decode>
auto refusing_corrupt(Decode&& decode) {
  try {
    return decode();
  } catch (const VQ9Error&) {
    throw;
  } catch (const KindError& e) {
    throw VQ9Error("corrupt backend stream (" + e.kind() + ")");
  } catch (const std::bad_alloc&) {
    throw VQ9Error("corrupt backend stream (MemoryError)");
  } catch (const std::length_error&) {
    throw VQ9Error("corrupt backend stream (MemoryError)");
  }
}

}  // namespace

Bytes backend_compress(BytesView data, int backend, int preset) {
  if (backend == B_STORED) return Bytes(data);
  if (backend == B_ZSTD) return zstd_compress(data, preset);
  return *xz_compress(data, preset);
}

std::optional<Bytes> backend_compress_below(BytesView data, int backend, int preset, uint64_t limit,
                                            std::atomic<uint64_t>* shared) {
  if (backend == B_STORED || backend == B_ZSTD) {
    Bytes out = backend_compress(data, backend, preset);
    const uint64_t counted = shared ? shared->fetch_add(out.size()) + out.size() : out.size();
    if (counted >= limit) return std::nullopt;
    return out;
  }
  return xz_compress(data, preset, limit, shared);
}

bool backend_same_output(uint64_t size, int backend_a, int preset_a, int backend_b, int preset_b) {
  auto kind = [](int backend) { return backend == B_STORED || backend == B_ZSTD ? backend : B_XZ; };
  if (kind(backend_a) != kind(backend_b)) return false;
  if (kind(backend_a) == B_STORED) return true;
  if (kind(backend_a) == B_ZSTD) return zstd_level(preset_a) == zstd_level(preset_b);
  lzma_options_lzma a, b;
  if (!xz_options(preset_a, size, a) || !xz_options(preset_b, size, b)) return false;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

Bytes backend_decompress(BytesView data, int backend, uint64_t max_out) {
  return refusing_corrupt([&] {
    if (backend == B_STORED) return Bytes(data);
    if (backend == B_ZSTD) return zstd_decompress(data, max_out);
    return xz_decompress(data, max_out);
  });
}

void backend_decompress_to(BytesView data, int backend, const std::function<void(Bytes&&)>& emit, uint64_t max_out) {
  refusing_corrupt([&] {
    if (backend == B_STORED) {
      if (!data.empty()) emit(Bytes(data));
      return;
    }
    if (backend == B_ZSTD) return zstd_decompress_to(data, max_out, emit);
    return xz_decompress_to(data, max_out, emit);
  });
}

}  // namespace vq9
