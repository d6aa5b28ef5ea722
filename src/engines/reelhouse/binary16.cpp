#include "engines/reelhouse/binary16.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace reelhouse {

uint16_t to_binary16(double x) {
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  if (std::isnan(x)) return sign | 0x7e00;
  const double a = std::fabs(x);
  // 65520 lies halfway between the largest finite value 65504 (odd
  // significand) and 65536: ties to even go up, to infinity.
  if (a >= 65520.0) return sign | 0x7c00;
  if (a < 0x1p-14) {
    // Subnormal range: multiples of 2^-24. A result of 1024 is the encoding
    // of the smallest normal value, so no special case is needed.
    const double m = std::nearbyint(std::ldexp(a, 24));
    return sign | static_cast<uint16_t>(m);
  }
  int e = 0;
  std::frexp(a, &e);                                   // a = f * 2^e, f in [0.5, 1)
  int exp = e - 1;                                     // a in [2^exp, 2^(exp+1))
  double m = std::nearbyint(std::ldexp(a, 10 - exp));  // 1024 .. 2048
  if (m >= 2048.0) {
    m = 1024.0;
    ++exp;
  }
  return sign | static_cast<uint16_t>((exp + 15) << 10) | static_cast<uint16_t>(static_cast<int>(m) - 1024);
}

namespace {

float widen(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  const uint32_t man = h & 0x3ff;
  if (exp == 0) {
    const float v = std::ldexp(static_cast<float>(man), -24);
    return sign ? -v : v;
  }
  uint32_t bits;
  if (exp == 31)
    bits = sign | 0x7f800000u | (man << 13);
  else
    bits = sign | ((exp - 15 + 127) << 23) | (man << 13);
  return std::bit_cast<float>(bits);
}

}  // namespace

// Every binary16 value widened once: index reads widen 64 values a record.
const std::array<float, 65536>& binary16_widening_table() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (uint32_t h = 0; h < t.size(); ++h) t[h] = widen(static_cast<uint16_t>(h));
    return t;
  }();
  return table;
}

float from_binary16(uint16_t h) { return binary16_widening_table()[h]; }

}  // namespace reelhouse
