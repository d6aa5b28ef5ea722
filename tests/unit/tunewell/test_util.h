// Helpers shared by the engine's unit tests.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tunewell_test {

inline constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// "AC 02" -> the two bytes 0xAC 0x02.
inline std::string hex(const std::string& text) {
  std::string out;
  int value = 0, digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out += static_cast<char>(value);
      value = digits = 0;
    }
  }
  return out;
}

inline std::vector<int64_t> random_column(size_t n, int64_t lo, int64_t hi, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  std::vector<int64_t> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// A noisy sum of two sines around an offset: a signal column.
inline std::vector<int64_t> signal_column(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> noise(-3, 3);
  std::vector<int64_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = 5000 + static_cast<int64_t>(800 * std::sin(i * 0.07) + 300 * std::cos(i * 0.31)) + noise(rng);
  return v;
}

}  // namespace tunewell_test
