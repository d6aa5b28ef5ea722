// Defaults every command and library shares, and settings read from the
// environment by the programs' entry points.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace vq9 {

// The back-end effort (xz's preset, 0..9; the Zstandard level follows from
// it) of every command and library when the caller names none.
inline constexpr int DEFAULT_PRESET = 9;

// A positive whole number from the environment variable `name`, or nothing
// when it is unset or anything else.
inline std::optional<uint64_t> positive_setting(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  uint64_t v = 0;
  const char* end = text + std::strlen(text);
  auto r = std::from_chars(text, end, v);
  if (r.ec != std::errc() || r.ptr != end || v == 0) return std::nullopt;
  return v;
}

}  // namespace vq9
