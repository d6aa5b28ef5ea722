// What the codecs' stand-alone benchmarks share: their integer arguments,
// the entry of a stream in a benchmark blob, and how a run ends (0 when the
// round trip is exact, 2 when it is not, 1 with "error: ..." on a failure).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codecs/keystone/keystone.h"
#include "common/bytes.h"

namespace codec_bench {

// An integer as Python's int() reads one after white space was stripped: a
// sign, digits with single underscores between them; nothing for anything
// else or a value beyond int64.
inline std::optional<int64_t> parse_stripped_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// One stream of a benchmark blob: varint name length, name, varint payload
// length, payload.
inline void append_blob_entry(vq9::Bytes& blob, std::string_view name, std::string_view payload) {
  keystone::append_varint(blob, name.size());
  blob += name;
  keystone::append_varint(blob, payload.size());
  blob += payload;
}

// Runs `run(preset)` (true when the round trip was exact) after checking
// the preset, and turns its outcome into the program's status.
template <typename Run>
int finish_run(int64_t preset, std::ostream& out, std::ostream& err, Run run) {
  try {
    if (preset < 0 || preset > 9) throw std::invalid_argument("Invalid compression preset: " + std::to_string(preset));
    const bool lossless = run(static_cast<int>(preset));
    out.flush();
    return lossless ? 0 : 2;
  } catch (const std::exception& e) {
    out.flush();
    err << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace codec_bench
