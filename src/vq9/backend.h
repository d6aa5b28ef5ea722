// The general-purpose back-ends behind every container payload:
// 0 xz (LZMA2, CRC64), 1 Zstandard (one frame with its content size), 2 stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/bytes.h"
#include "vq9/container.h"

namespace vq9 {

// Memory limit of the xz decoder. Preset 9 streams need about 65 MiB; a
// stream that asks for more than this is refused instead of trusted.
inline constexpr uint64_t XZ_DECODE_MEMLIMIT = 1ULL << 30;

// Memory that xz encoders running at once on worker threads may claim
// together; further encoders wait for a share.
inline constexpr uint64_t XZ_ENCODE_MEMORY_BUDGET = 2ULL << 30;

// xz with the given preset (0 to 9; others fail with std::invalid_argument)
// for every id but 1 and 2; Zstandard at level `preset` when it is 10 or
// more, else level 3; stored bytes as they are.
Bytes backend_compress(BytesView data, int backend, int preset);

// backend_compress(data, backend, preset) when it is shorter than `limit`
// bytes, else nothing. An xz encoder stops as soon as its output reaches the
// limit, so a result that could not be used is never finished. With
// `shared`, the limit is on the sum of every output counted into it (see
// xz_encode_below); the caller checks the final sum.
std::optional<Bytes> backend_compress_below(BytesView data, int backend, int preset, uint64_t limit,
                                            std::atomic<uint64_t>* shared = nullptr);

// True when backend_compress(data, backend_a, preset_a) and
// backend_compress(data, backend_b, preset_b) are the same bytes for every
// input of `size` bytes: the same back-end with the same effective settings
// (for xz, the presets' options once the dictionary is fitted to the input).
// An invalid preset is never the same as anything.
bool backend_same_output(uint64_t size, int backend_a, int preset_a, int backend_b, int preset_b);

// Decodes one payload. Every failure is a VQ9Error: "corrupt backend stream
// (<kind>)" for xz data that is damaged, cut short or over the memory limit,
// "corrupt zstd stream" for a Zstandard payload that is damaged or cut short,
// and "<xz|zstd> output exceeds decode ceiling" beyond `max_out` bytes.
Bytes backend_decompress(BytesView data, int backend, uint64_t max_out = MAX_BACKEND_OUT);

// The same bytes handed to `emit` in order, in pieces of at most `piece`
// bytes for xz and Zstandard (stored bytes go as one piece), with the same
// failures, which may come after some pieces went out. A spent buffer that
// `emit` leaves in its argument is reused for the next piece.
void backend_decompress_to(BytesView data, int backend, const std::function<void(Bytes&&)>& emit,
                           uint64_t max_out = MAX_BACKEND_OUT, size_t piece = size_t{1} << 20);

}  // namespace vq9
