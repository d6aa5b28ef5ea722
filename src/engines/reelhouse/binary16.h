// IEEE 754 binary16 ("half") conversions for the feature values of the media
// index. Rounding is to nearest, ties to even, straight from binary64 (no
// double rounding through binary32); magnitudes beyond the binary16 range
// become infinities, NaN stays NaN.
#pragma once

#include <array>
#include <cstdint>

namespace reelhouse {

uint16_t to_binary16(double x);
// Exact widening of a binary16 value.
float from_binary16(uint16_t h);
// from_binary16 of every bit pattern, by pattern (for loops over many values).
const std::array<float, 65536>& binary16_widening_table();

}  // namespace reelhouse
