#include "codecs/keystone/keystone.h"

#include <stdexcept>

#include "common/errors.h"

namespace keystone {

void append_varint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

Bytes encode_varint(uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

uint64_t zigzag(int64_t v) { return v >= 0 ? static_cast<uint64_t>(v) << 1 : ((~static_cast<uint64_t>(v)) << 1) | 1u; }

int64_t unzigzag(uint64_t z) { return (z & 1u) ? static_cast<int64_t>(~(z >> 1)) : static_cast<int64_t>(z >> 1); }

void append_signed_varint(Bytes& out, int64_t value) { append_varint(out, zigzag(value)); }

Bytes encode_signed_varint(int64_t value) { return encode_varint(zigzag(value)); }

std::pair<uint64_t, size_t> decode_varint(BytesView buf, size_t pos) {
  uint64_t result = 0;
  unsigned shift = 0;
  for (;;) {
    if (pos >= buf.size()) throw std::invalid_argument("truncated varint");
    auto b = static_cast<unsigned char>(buf[pos++]);
    if (shift == 63) {
      // The tenth byte may only carry bit 63; anything more does not fit.
      if (b & 0x80) throw std::invalid_argument("varint too long");
      if (b > 1) throw std::invalid_argument("varint too long");
    }
    result |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return {result, pos};
    shift += 7;
  }
}

std::pair<int64_t, size_t> decode_signed_varint(BytesView buf, size_t pos) {
  auto [z, next] = decode_varint(buf, pos);
  return {unzigzag(z), next};
}

Bytes encode_vocab(const std::vector<std::string>& vocab_list) {
  Bytes out;
  append_varint(out, vocab_list.size());
  for (const auto& entry : vocab_list) {
    if (entry.find('\0') != std::string::npos) throw std::invalid_argument("vocabulary entry contains a zero byte");
    out += entry;
    out += '\0';
  }
  return out;
}

std::pair<std::vector<std::string>, size_t> decode_vocab(BytesView buf, size_t pos) {
  auto [n, p] = decode_varint(buf, pos);
  if (n > buf.size() - p) throw std::invalid_argument("vocabulary count exceeds input size");
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    size_t end = buf.find('\0', p);
    if (end == BytesView::npos) throw std::invalid_argument("truncated vocabulary");
    out.emplace_back(buf.substr(p, end - p));
    p = end + 1;
  }
  return {std::move(out), p};
}

uint64_t read_varint(BytesView buf, size_t& pos) {
  try {
    auto [value, next] = decode_varint(buf, pos);
    pos = next;
    return value;
  } catch (const vq9::VQ9Error&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw vq9::VQ9Error(e.what());
  }
}

}  // namespace keystone
