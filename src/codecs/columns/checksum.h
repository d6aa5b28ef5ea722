// Checksums of the bytes a queryable container stores: every column block,
// every bloom filter and every small stream carries the XXH64 (seed 0) of its
// own bytes in 8 little-endian bytes after them, and every reader checks it
// before it trusts a byte. Damage then surfaces as an error, never as an
// answer, even when the container's trailer was rewritten to match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace columns {

inline constexpr size_t CHECKSUM_BYTES = 8;

// XXH64 of `bytes` with seed 0.
uint64_t checksum64(std::string_view bytes);

// Appends the checksum of `bytes` to them.
void seal(std::string& bytes);

// `sealed` without its checksum; vq9::VQ9Error "qcolumnar: <what> is damaged
// (checksum mismatch)" when it does not hold, or when `sealed` is too short to
// carry one.
std::string_view unseal(std::string_view sealed, std::string_view what);

}  // namespace columns
