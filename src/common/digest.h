// The other digests the services need beside SHA-256: MD5 (S3 ETags), SHA-1
// (cache entry names) and HMAC-SHA256 (request signatures), and a comparison
// of secrets whose time does not depend on where they differ.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vq9 {

// Lower-case hexadecimal digests.
std::string md5_hex(BytesView data);
std::string sha1_hex(BytesView data);

// The raw 32-byte HMAC-SHA256 of `message` under `key`.
Bytes hmac_sha256(BytesView key, BytesView message);

// True when the two texts are equal. The time taken depends on their lengths
// only, never on the position of the first difference.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace vq9
