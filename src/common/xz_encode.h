// One xz stream (a single LZMA2 filter, CRC64 check) from a whole input held
// in memory. The encoder's failures other than running out of memory are
// handed to the caller, whose error kinds and texts differ.
#pragma once

#include <lzma.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>

#include "common/bytes.h"

namespace vq9 {

enum class XzStage { init, code };

// The exception to raise when the encoder fails at `stage` with `status`.
// LZMA_MEM_ERROR never reaches it: that raises std::bad_alloc.
using XzFailure = std::exception_ptr (*)(XzStage stage, lzma_ret status);

// std::runtime_error "xz initialisation failed (N)" or "xz compression failed (N)".
std::exception_ptr xz_failure(XzStage stage, lzma_ret status);

// The preset's LZMA2 options (fields it leaves alone are zero); throws
// std::invalid_argument "Invalid compression preset: N" outside 0..9.
lzma_options_lzma xz_preset_options(int preset);

// The preset's options with the dictionary cut down to what an input of
// `size` bytes can use (never below 4 KiB): the options every whole-stream
// payload of a container is made with.
lzma_options_lzma xz_fitted_options(int preset, uint64_t size);

// The xz stream of `data`. `allocator` (may be null) serves the encoder's tables.
Bytes xz_encode(BytesView data, const lzma_options_lzma& options, XzFailure fail = xz_failure,
                const lzma_allocator* allocator = nullptr);

// xz_encode's result when it is shorter than `limit` bytes; nothing as soon
// as the stream reaches `limit` bytes (the encoder stops there, so a result
// that cannot be used costs only the work up to that point). With `shared`,
// the limit is on the sum of the outputs of every encoder counting into it
// (each adds its output as it goes), so that several streams coded at once
// stop together once their sum reaches the limit.
std::optional<Bytes> xz_encode_below(BytesView data, const lzma_options_lzma& options, uint64_t limit,
                                     XzFailure fail = xz_failure, const lzma_allocator* allocator = nullptr,
                                     std::atomic<uint64_t>* shared = nullptr);

// The size of xz_encode's result, coded through a small buffer.
uint64_t xz_encoded_size(BytesView data, const lzma_options_lzma& options, XzFailure fail = xz_failure,
                         const lzma_allocator* allocator = nullptr);

}  // namespace vq9
