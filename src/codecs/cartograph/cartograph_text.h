// White space in the Unicode sense over UTF-8 text, as the OSM codecs cut
// lines: U+0009-000D, U+001C-0020, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
#pragma once

#include <cstddef>
#include <string_view>

namespace cartograph::text {

// Byte length of the white-space character at the start of `s`, or 0.
inline size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x20)) return 1;
  if (b0 == 0xC2 && s.size() >= 2) {
    auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
  if (b0 == 0xE2) {
    if (b1 == 0x80) return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
    return 0;
  }
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
  return 0;
}

inline std::string_view lstrip(std::string_view s) {
  while (size_t n = space_at(s)) s.remove_prefix(n);
  return s;
}

inline std::string_view rstrip(std::string_view s) {
  for (;;) {
    size_t cut = 0;
    for (size_t n = 1; n <= 3 && n <= s.size() && !cut; ++n)
      if (space_at(s.substr(s.size() - n)) == n) cut = n;
    if (!cut) return s;
    s.remove_suffix(cut);
  }
}

inline std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

}  // namespace cartograph::text
