#include "common/sha256.h"

// OpenSSL's own SHA-256 (the same code, with its SHA-NI and AVX2 paths, that
// its default provider runs) called directly: the EVP interface would first
// read the OpenSSL configuration and activate the provider, which costs more
// than hashing a small file. These functions are marked deprecated since
// OpenSSL 3.0 but remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "common/files.h"

namespace vq9 {

struct Sha256::Impl {
  SHA256_CTX ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (SHA256_Init(&impl_->ctx) != 1) throw std::runtime_error("SHA-256 initialisation failed");
}

Sha256::~Sha256() = default;

void Sha256::update(BytesView data) {
  if (SHA256_Update(&impl_->ctx, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 update failed");
}

Bytes Sha256::digest() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(out, &impl_->ctx) != 1) throw std::runtime_error("SHA-256 final failed");
  return Bytes(reinterpret_cast<const char*>(out), sizeof out);
}

Bytes sha256(BytesView data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

std::string to_hex(BytesView data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(BytesView data) { return to_hex(sha256(data)); }

std::string sha256_file_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(errno ? errno : EIO, path);
  Sha256 h;
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) throw FileError(EIO, path);
  return to_hex(h.digest());
}

}  // namespace vq9
