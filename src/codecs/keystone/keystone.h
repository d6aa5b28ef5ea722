// Byte-level primitives every codec and container shares: unsigned LEB128
// varints, zigzag varints and vocabularies (count, then NUL-ended UTF-8 texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace keystone {

using vq9::Bytes;
using vq9::BytesView;

// Shortest LEB128 form: 7 bits a byte, least significant group first.
Bytes encode_varint(uint64_t value);
void append_varint(Bytes& out, uint64_t value);
// Zigzag (0,-1,1,-2,... -> 0,1,2,3,...) then LEB128.
Bytes encode_signed_varint(int64_t value);
void append_signed_varint(Bytes& out, int64_t value);
uint64_t zigzag(int64_t v);
int64_t unzigzag(uint64_t z);

// Reads an unsigned varint at `pos`: (value, position after it). Throws
// std::invalid_argument "truncated varint" when the input ends first and
// "varint too long" past ten bytes or when the value would not fit 64 bits.
std::pair<uint64_t, size_t> decode_varint(BytesView buf, size_t pos);
std::pair<int64_t, size_t> decode_signed_varint(BytesView buf, size_t pos);
// decode_varint for container streams: moves `pos` past the varint, and a
// malformed one is vq9::VQ9Error (same message), a refusal of the input.
uint64_t read_varint(BytesView buf, size_t& pos);

// Varint count, then each entry's bytes and one zero byte. An entry holding a
// zero byte would split on reading, so it is refused (std::invalid_argument).
Bytes encode_vocab(const std::vector<std::string>& vocab_list);
// Reads a vocabulary at `pos` (entries as stored bytes); bytes after the last
// entry are ignored. Throws std::invalid_argument on a short input.
std::pair<std::vector<std::string>, size_t> decode_vocab(BytesView buf, size_t pos = 0);

}  // namespace keystone
