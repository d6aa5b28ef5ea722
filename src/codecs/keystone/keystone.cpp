/*
 * Encodes and decodes varints, zigzag integers and lists of zero-ended strings over byte strings.
 * The encoders build on append_varint; the decoders take a position and return the value with the
 * position after it, so reads can be chained. Malformed input is std::invalid_argument, except in
 * read_varint, which turns it into VQ9Error for container readers.
 */
#include "codecs/keystone/keystone.h"

#include <stdexcept>

#include "common/errors.h"
#include "common/varint.h"

// The varints and zigzag forms forward to common/varint.h, which the layers
// below the codecs (engines, common) use directly.

namespace keystone {

void append_varint(Bytes& out, uint64_t value) { vq9::append_varint(out, value); }

Bytes encode_varint(uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

uint64_t zigzag(int64_t v) { return vq9::zigzag(v); }

int64_t unzigzag(uint64_t z) { return vq9::unzigzag(z); }

void append_signed_varint(Bytes& out, int64_t value) { append_varint(out, zigzag(value)); }

Bytes encode_signed_varint(int64_t value) { return encode_varint(zigzag(value)); }

std::pair<uint64_t, size_t> decode_varint(BytesView buf, size_t pos) {
  uint64_t result = 0;
  // `pos` is a local copy that the call moves past the varint; the caller learns the new position
  // only from the returned pair.
  switch (vq9::read_varint(buf, pos, result)) {
    case vq9::VarintStatus::kOk:
      return {result, pos};
    case vq9::VarintStatus::kTruncated:
      throw std::invalid_argument("truncated varint");
    case vq9::VarintStatus::kTooLong:
      break;
  }
  throw std::invalid_argument("varint too long");
}

std::pair<int64_t, size_t> decode_signed_varint(BytesView buf, size_t pos) {
  auto [z, next] = decode_varint(buf, pos);
  return {unzigzag(z), next};
}

// {"a", "bc"} becomes the bytes 02 61 00 62 63 00.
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
  // Each entry takes at least its zero byte, so a count above the bytes left cannot be true.
  // Checking first keeps a corrupt count from reserving huge memory.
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
    // Assigned only after a full decode, so a failure leaves the caller's position unchanged.
    pos = next;
    return value;
  } catch (const vq9::VQ9Error&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw vq9::VQ9Error(e.what());
  }
}

}  // namespace keystone
