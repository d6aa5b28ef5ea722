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

#include "common/bounded_decode.h"
#include "common/encoder_memory.h"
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
  if (preset < 0 || preset > 9) return false;
  opt = xz_fitted_options(preset, size);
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

// Payloads decode through the bounded decoders; their failures become the
// refusal of a corrupt payload. Bytes after the end of a payload's first
// stream or frame are left unread.
DecodeOptions payload_options(uint64_t max_out) {
  DecodeOptions o;
  o.cap = max_out;
  o.allow_trailing = true;
  o.xz_memlimit = XZ_DECODE_MEMLIMIT;
  return o;
}

Compression payload_format(int backend) { return backend == B_ZSTD ? Compression::kZstd : Compression::kXz; }

// Runs a decoder and words its failures as the refusal of a corrupt
// payload: an output past the ceiling, a damaged Zstandard frame, an xz
// failure by its kind, an allocation failure as a memory error.
template <typename Decode>
auto refusing_corrupt(int backend, Decode&& decode) {
  const char* name = backend == B_ZSTD ? "zstd" : "xz";
  try {
    return decode();
  } catch (const DecodeError& e) {
    if (e.fault() == DecodeFault::kOverCap) throw VQ9Error(std::string(name) + " output exceeds decode ceiling");
    if (backend == B_ZSTD) throw VQ9Error("corrupt zstd stream");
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
  // An empty xz payload stands for nothing.
  if (backend == B_STORED || (backend != B_ZSTD && data.empty())) return Bytes(data);
  return refusing_corrupt(backend,
                          [&] { return bounded_decode(payload_format(backend), data, payload_options(max_out)); });
}

void backend_decompress_to(BytesView data, int backend, const std::function<void(Bytes&&)>& emit, uint64_t max_out,
                           size_t piece) {
  if (backend == B_STORED || (backend != B_ZSTD && data.empty())) {
    if (!data.empty()) emit(Bytes(data));
    return;
  }
  refusing_corrupt(backend,
                   [&] { bounded_decode_to(payload_format(backend), data, payload_options(max_out), emit, piece); });
}

}  // namespace vq9
