#include "common/digest.h"

// Called directly, like SHA-256 (common/sha256.cpp): the one-shot functions
// skip the provider set-up of the EVP interface. They are deprecated since
// OpenSSL 3.0 but remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "common/sha256.h"

namespace vq9 {

std::string md5_hex(BytesView data) {
  unsigned char out[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return to_hex(BytesView(reinterpret_cast<const char*>(out), sizeof out));
}

std::string sha1_hex(BytesView data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return to_hex(BytesView(reinterpret_cast<const char*>(out), sizeof out));
}

Bytes hmac_sha256(BytesView key, BytesView message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return Bytes(reinterpret_cast<const char*>(out), len);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vq9
