// Unsigned LEB128 varints and zigzag varints: the one implementation every
// codec, container and engine uses. Reading never trusts the input: a
// varint that runs past the end or does not fit 64 bits is reported, and the
// caller words the refusal its format documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace vq9 {

// Shortest LEB128 form: 7 bits a byte, least significant group first.
inline void append_varint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// 0, -1, 1, -2, ... -> 0, 1, 2, 3, ...
constexpr uint64_t zigzag(int64_t v) {
  return v >= 0 ? static_cast<uint64_t>(v) << 1 : ((~static_cast<uint64_t>(v)) << 1) | 1u;
}
constexpr int64_t unzigzag(uint64_t z) {
  return (z & 1u) ? static_cast<int64_t>(~(z >> 1)) : static_cast<int64_t>(z >> 1);
}

inline void append_signed_varint(Bytes& out, int64_t value) { append_varint(out, zigzag(value)); }

// Every value zigzagged, one after another.
inline void append_signed_varints(Bytes& out, std::span<const int64_t> values) {
  size_t at = out.size();
  out.resize(at + values.size() * 10);
  char* p = out.data() + at;
  for (int64_t v : values) {
    uint64_t u = zigzag(v);
    while (u >= 0x80) {
      *p++ = static_cast<char>((u & 0x7F) | 0x80);
      u >>= 7;
    }
    *p++ = static_cast<char>(u);
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

enum class VarintStatus {
  kOk,
  // The input ends inside the varint.
  kTruncated,
  // More than ten bytes, or a value that does not fit 64 bits.
  kTooLong,
};

// Reads the varint at `pos` into `value` and moves `pos` past it; on a
// failure `pos` and `value` are unspecified.
inline VarintStatus read_varint(BytesView buf, size_t& pos, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (pos >= buf.size()) return VarintStatus::kTruncated;
    const auto b = static_cast<unsigned char>(buf[pos++]);
    // The tenth byte may only carry bit 63.
    if (shift == 63 && b > 1) return VarintStatus::kTooLong;
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return VarintStatus::kOk;
  }
}

// As read_varint, but a form longer than needed (zero groups after the
// last significant one) is accepted at any length: only a value past 64 bits
// is kTooLong. For formats whose documents allow padded forms.
inline VarintStatus read_padded_varint(BytesView buf, size_t& pos, uint64_t& value) {
  value = 0;
  unsigned shift = 0;
  for (;;) {
    if (pos >= buf.size()) return VarintStatus::kTruncated;
    const auto b = static_cast<unsigned char>(buf[pos++]);
    const uint64_t group = b & 0x7F;
    // Groups are disjoint bit ranges; a set bit at 64 or above does not fit.
    if (group != 0) {
      if (shift >= 64 || (shift > 57 && (group >> (64 - shift)) != 0)) return VarintStatus::kTooLong;
      value |= group << shift;
    }
    if (!(b & 0x80)) return VarintStatus::kOk;
    if (shift < 64) shift += 7;
  }
}

}  // namespace vq9
