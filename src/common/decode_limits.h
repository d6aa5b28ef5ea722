// How much memory a decoder may take for a file of a given size. Headers of
// untrusted files declare the sizes they decode to; a compressor can reach
// ratios of thousands to one on repeated bytes, so a small file may
// truthfully declare gigabytes. Decoders that hold their whole output
// believe any declaration up to a floor, and beyond it only as much as the
// stored bytes could plausibly hold, checked before memory is taken.
#pragma once

#include <cstdint>
#include <limits>

namespace vq9 {

// The most units (samples, values, bytes) that `stored_bytes` of compressed
// input may declare: `floor` whatever the size, else `per_byte` units for
// each stored byte.
constexpr uint64_t declared_size_limit(uint64_t stored_bytes, uint64_t per_byte, uint64_t floor) {
  if (per_byte != 0 && stored_bytes > std::numeric_limits<uint64_t>::max() / per_byte)
    return std::numeric_limits<uint64_t>::max();
  const uint64_t by_size = stored_bytes * per_byte;
  return by_size > floor ? by_size : floor;
}

}  // namespace vq9
