// One xz stream (a single LZMA2 filter, CRC64 check) from a whole input held
// in memory. The encoder's failures other than running out of memory are
// handed to the caller, whose error kinds and texts differ.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <exception>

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

// The xz stream of `data`. `allocator` (may be null) serves the encoder's tables.
Bytes xz_encode(BytesView data, const lzma_options_lzma& options, XzFailure fail = xz_failure,
                const lzma_allocator* allocator = nullptr);

// The size of xz_encode's result, coded through a small buffer.
uint64_t xz_encoded_size(BytesView data, const lzma_options_lzma& options, XzFailure fail = xz_failure,
                         const lzma_allocator* allocator = nullptr);

}  // namespace vq9
