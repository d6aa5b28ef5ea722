// SHA-256 through OpenSSL: one-shot and incremental.
#pragma once

#include <memory>
#include <string>

#include "common/bytes.h"

namespace vq9 {

// The raw 32-byte digest.
Bytes sha256(BytesView data);
// Lower-case hexadecimal of the digest.
std::string sha256_hex(BytesView data);
// Lower-case hexadecimal of the digest of a file's contents, read in pieces
// of 1 MiB; FileError when it cannot be read.
std::string sha256_file_hex(const std::string& path);
// Lower-case hexadecimal of any bytes.
std::string to_hex(BytesView data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(BytesView data);
  // The raw 32-byte digest; the object cannot be updated afterwards.
  Bytes digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq9
