// Fuzzes the video engine's readers of untrusted bytes.
//
// Input: one selector byte, then a payload. Selector % 4:
//   0  the payload is a video container, decoded whole;
//   1  a valid container made at start-up (inter frames, a remainder strip,
//      64-bit samples) is damaged by the payload: each 5-byte group of it
//      names a position (4 bytes) and a value to xor in (1 byte);
//   2  the payload is a ".npy" file;
//   3  the payload is a Y4M stream.
// Decoding runs with small limits so that claimed sizes cannot make a run
// slow. Any std::exception is a clean refusal; a crash, a hang or a
// sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "engines/framewise/container.h"
#include "engines/framewise/input.h"
#include "engines/framewise/npy.h"

namespace {

using framewise::Bytes;
using framewise::Frame;

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  std::vector<Frame> moving;
  for (int k = 0; k < 4; ++k) {
    Frame f(20, 35);
    for (size_t i = 0; i < f.rows; ++i)
      for (size_t j = 0; j < f.cols; ++j) f.at(i, j) = static_cast<int64_t>((i * 5 + (j + k) * 3) % 97);
    moving.push_back(f);
  }
  out.push_back(framewise::encode_frames(moving));
  Frame wide(2, 3, {INT64_MIN, INT64_MAX, (int64_t{1} << 40) + 3, -1, 0, 7});
  out.push_back(framewise::encode_frames({wide, wide}));
  Frame noise(17, 16);
  uint64_t x = 88172645463325252ULL;
  for (auto& v : noise.data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    v = static_cast<int64_t>(x & 0xFF);
  }
  out.push_back(framewise::encode_frames({noise, noise, noise}));
  return out;
}

const framewise::DecodeLimits kLimits{1 << 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Bytes> kSeeds = seeds();
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const framewise::BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (selector % 4) {
      case 0:
        framewise::decode_frames(payload, kLimits);
        break;
      case 1: {
        Bytes b = kSeeds[(selector / 4) % kSeeds.size()];
        for (size_t i = 0; i + 5 <= payload.size(); i += 5) {
          uint32_t pos = 0;
          for (int k = 0; k < 4; ++k) pos = (pos << 8) | static_cast<uint8_t>(payload[i + k]);
          b[pos % b.size()] ^= payload[i + 4];
        }
        // Cut when the payload's length says so.
        if (payload.size() % 5 == 4) b.resize(b.size() - (static_cast<uint8_t>(payload.back()) % b.size()));
        framewise::decode_frames(b, kLimits);
        break;
      }
      case 2:
        framewise::read_npy(payload, 1 << 16);
        break;
      case 3: {
        std::istringstream in{std::string(payload)};
        framewise::read_y4m(in, framewise::InputLimits{1 << 16, 1 << 16});
        break;
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
