// The codec registry: a fresh codec object by domain name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/codec.h"

namespace vq9 {

struct CodecOptions {
  std::optional<std::string> template_csv;  // sshd template file (ssh only)
  std::string delimiter = ",";              // columnar and qcolumnar
  bool quote_aware = false;                 // columnar and qcolumnar
  std::optional<int64_t> row_group;         // qcolumnar, qjson, qjson2
  bool bloom = false;                       // qcolumnar
  std::string block_backend = "auto";       // qcolumnar, qjson, qjson2
};

// A domain whose codec is not part of this build.
class CodecUnavailable : public std::runtime_error {
 public:
  explicit CodecUnavailable(const std::string& domain)
      : std::runtime_error("the codec for domain '" + domain + "' is not part of this build yet"), domain_(domain) {}
  const std::string& domain() const { return domain_; }

 private:
  std::string domain_;
};

// Throws std::invalid_argument "unknown domain: <domain>" for a name outside
// the registry and CodecUnavailable for a codec this build lacks.
std::unique_ptr<Codec> make_codec(const std::string& domain, const CodecOptions& options = {});

// Test seam: when set, consulted first; returning nullptr falls through to
// the registry. Not for production use.
using CodecFactory = std::function<std::unique_ptr<Codec>(const std::string&, const CodecOptions&)>;
void set_codec_override(CodecFactory factory);

}  // namespace vq9
