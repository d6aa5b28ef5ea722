/*
 * Hashes bytes with XXH64; seal and unseal share one layout, the body first and then the hash with
 * its lowest byte first.
 */
#include "codecs/columns/checksum.h"

#include <xxhash.h>

#include "common/errors.h"

namespace columns {

uint64_t checksum64(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

void seal(std::string& bytes) {
  // Taken before the loop grows bytes, so the hash covers the body alone.
  uint64_t h = checksum64(bytes);
  for (size_t i = 0; i < CHECKSUM_BYTES; ++i) bytes += static_cast<char>(h >> (8 * i));
}

std::string_view unseal(std::string_view sealed, std::string_view what) {
  if (sealed.size() < CHECKSUM_BYTES)
    throw vq9::VQ9Error("qcolumnar: " + std::string(what) + " is damaged (too short for its checksum)");
  std::string_view body = sealed.substr(0, sealed.size() - CHECKSUM_BYTES);
  uint64_t stored = 0;
  // Runs from the last byte down: stored bytes 02 01 followed by six zeros give 0x0102.
  for (size_t i = CHECKSUM_BYTES; i-- > 0;) stored = stored << 8 | static_cast<uint8_t>(sealed[body.size() + i]);
  if (stored != checksum64(body))
    throw vq9::VQ9Error("qcolumnar: " + std::string(what) + " is damaged (checksum mismatch)");
  return body;
}

}  // namespace columns
