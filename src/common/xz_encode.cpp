/*
 * Drives liblzma's stream encoder over an input held in memory and either keeps the whole stream,
 * keeps it only while it stays below a limit, or just counts its bytes. The three share one set-up
 * step, then call lzma_code with LZMA_FINISH until it reports the end of the stream. A guard frees
 * the encoder on every way out after set-up. Failures become the exception the caller's function
 * builds, except a lack of memory, which is std::bad_alloc.
 */
#include "common/xz_encode.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/xz_dictionary.h"

namespace vq9 {

namespace {

using Guard = std::unique_ptr<lzma_stream, void (*)(lzma_stream*)>;

[[noreturn]] void fail_with(XzFailure fail, XzStage stage, lzma_ret status) {
  if (status == LZMA_MEM_ERROR) throw std::bad_alloc();
  std::rethrow_exception(fail(stage, status));
}

// Starts the encoder on `strm` with all of `data` as its input.
void start(lzma_stream& strm, BytesView data, const lzma_options_lzma& options, XzFailure fail,
           const lzma_allocator* allocator) {
  // liblzma reads the options and never writes them.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma*>(&options)}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Set before the encoder is initialised, which already allocates through it; null means malloc
  // and free.
  strm.allocator = allocator;
  const lzma_ret r = lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC64);
  if (r != LZMA_OK) fail_with(fail, XzStage::init, r);
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
}

}  // namespace

std::exception_ptr xz_failure(XzStage stage, lzma_ret status) {
  const char* what = stage == XzStage::init ? "xz initialisation failed (" : "xz compression failed (";
  return std::make_exception_ptr(std::runtime_error(what + std::to_string(status) + ")"));
}

lzma_options_lzma xz_preset_options(int preset) {
  lzma_options_lzma opt{};
  // The range is tested before the cast because liblzma keeps flags in the high bits of a preset;
  // lzma_lzma_preset returns true on failure.
  if (preset < 0 || preset > 9 || lzma_lzma_preset(&opt, static_cast<uint32_t>(preset)))
    throw std::invalid_argument("Invalid compression preset: " + std::to_string(preset));
  return opt;
}

lzma_options_lzma xz_fitted_options(int preset, uint64_t size) {
  lzma_options_lzma opt = xz_preset_options(preset);
  // Preset 6 has an 8 MiB dictionary: 100,000 bytes cut it to 131,072, while 20 MiB leave it as it
  // is.
  opt.dict_size = fitted_xz_dictionary(opt.dict_size, size);
  return opt;
}

Bytes xz_encode(BytesView data, const lzma_options_lzma& options, XzFailure fail, const lzma_allocator* allocator) {
  lzma_stream strm = LZMA_STREAM_INIT;
  start(strm, data, options, fail, allocator);
  Guard guard(&strm, lzma_end);
  // Room for the whole stream, so the encoder never waits for output space.
  Bytes out(lzma_stream_buffer_bound(data.size()), '\0');
  strm.next_out = reinterpret_cast<uint8_t*>(out.data());
  strm.avail_out = out.size();
  for (;;) {
    const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    // Only LZMA_OK with room left goes round again; LZMA_OK with a full buffer counts as a
    // failure, so the loop cannot spin without progress.
    if (r == LZMA_OK && strm.avail_out > 0) continue;
    fail_with(fail, XzStage::code, r);
  }
  out.resize(out.size() - strm.avail_out);
  return out;
}

std::optional<Bytes> xz_encode_below(BytesView data, const lzma_options_lzma& options, uint64_t limit,
                                     XzFailure fail, const lzma_allocator* allocator, std::atomic<uint64_t>* shared) {
  // No stream is shorter than 0 bytes, so no encoder is started.
  if (limit == 0) return std::nullopt;
  const uint64_t bound = lzma_stream_buffer_bound(data.size());
  // A limit above the largest possible stream cannot be reached, so nothing needs watching. With a
  // shared count the output must still be added up, so this way is closed.
  if (!shared && limit > bound) return xz_encode(data, options, fail, allocator);
  lzma_stream strm = LZMA_STREAM_INIT;
  start(strm, data, options, fail, allocator);
  Guard guard(&strm, lzma_end);
  // The output is the same whatever room the encoder is given, and it only
  // grows: once the count reaches the limit, the result cannot be below it.
  // The room is handed out in steps so that a shared count moves as the
  // encoders go.
  constexpr size_t STEP = size_t{1} << 16;
  // A result that is kept is below the limit and within the bound, so the smaller of the two is
  // room enough.
  Bytes out(static_cast<size_t>(std::min(limit, bound)), '\0');
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) return std::nullopt;
    strm.next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    // With 150,000 bytes of room, the steps are 65,536, 65,536 and 18,928.
    strm.avail_out = std::min(out.size() - produced, STEP);
    const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    const size_t now = static_cast<size_t>(strm.next_out - reinterpret_cast<uint8_t*>(out.data()));
    // fetch_add returns the sum before this step, so the step is added again: 90,000 already
    // counted plus 65,536 gives 155,536, which a limit of 150,000 refuses.
    const uint64_t counted = shared ? shared->fetch_add(now - produced) + (now - produced) : now;
    produced = now;
    if (r == LZMA_STREAM_END) {
      // Checked at the end too: a stream that finishes exactly at the limit is not below it.
      if (counted >= limit) return std::nullopt;
      break;
    }
    if (r != LZMA_OK) fail_with(fail, XzStage::code, r);
    // What was added stays in the shared count, so the other encoders also find the limit reached
    // at their next check.
    if (counted >= limit) return std::nullopt;
  }
  out.resize(produced);
  return out;
}

uint64_t xz_encoded_size(BytesView data, const lzma_options_lzma& options, XzFailure fail,
                         const lzma_allocator* allocator) {
  lzma_stream strm = LZMA_STREAM_INIT;
  start(strm, data, options, fail, allocator);
  Guard guard(&strm, lzma_end);
  // Overwritten on each round, since only the count is wanted; memory for the output stays at 64
  // KiB whatever the input.
  std::vector<uint8_t> out(1 << 16);
  uint64_t total = 0;
  for (;;) {
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    // Added before the status is looked at, because the call that ends the stream may also write
    // bytes.
    total += out.size() - strm.avail_out;
    if (r == LZMA_STREAM_END) return total;
    if (r != LZMA_OK) fail_with(fail, XzStage::code, r);
  }
}

}  // namespace vq9
