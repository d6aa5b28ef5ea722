// libFuzzer target for the readers of the adapter toolkit and the log
// benchmarks: keystone::read_vq9_bytes (adapter container) and
// linetide/authtrail::deserialize (benchmark blob).
//
// Input: byte 0 picks the reader (mode % 4): 0 the container as given, 1 the
// container with its magic put in front (so the fuzzer starts past it), 2 the
// generic blob reader, 3 the sshd blob reader. The only failure a reader may
// report is std::invalid_argument (VQ9Error, the xz, varint and UTF-8
// errors); anything else escapes and is reported as a crash, and so is a
// container component that decodes to other than its declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "codecs/authtrail/authtrail.h"
#include "codecs/keystone/keystone_adapter.h"
#include "codecs/linetide/linetide.h"

namespace {

// Keeps the fuzzer's memory sane; small inputs cannot claim more honestly.
constexpr uint64_t kMaxStream = 64ULL << 20;

uint32_t u32_at(const std::string& s, size_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned mode = data[0] % 4;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (mode) {
      case 0:
      case 1: {
        if (mode == 1) input.insert(0, keystone::MAGIC);
        auto parts = keystone::read_vq9_bytes(input);
        // Walk the layout again: each part is exactly its declared raw length.
        size_t pos = 11;
        for (const auto& [name, raw] : parts) {
          pos += 4 + name.size();
          pos += 4 + u32_at(input, pos);
          if (raw.size() != u32_at(input, pos)) std::abort();
          pos += 4;
        }
        break;
      }
      case 2:
        linetide::deserialize(input, kMaxStream);
        break;
      case 3:
        authtrail::deserialize(input, kMaxStream);
        break;
    }
  } catch (const std::invalid_argument&) {
    // A clean refusal.
  }
  return 0;
}
