// The codec registry: a fresh codec object by domain name, built by the
// factory of the domain's entry in the codec table (codec_table.h).
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/codec.h"
#include "common/errors.h"
#include "common/queryable.h"
#include "vq9/codec_table.h"

namespace vq9 {

// A domain of the table whose codec is not part of this build.
class CodecUnavailable : public std::runtime_error, public Error {
 public:
  explicit CodecUnavailable(const std::string& domain)
      : std::runtime_error("the codec for domain '" + domain + "' is not part of this build yet"),
        Error(ErrorCode::kUnavailable),
        domain_(domain) {}
  const std::string& domain() const { return domain_; }
  std::string kind() const override { return "ModuleNotFoundError"; }

 private:
  std::string domain_;
};

// Throws std::invalid_argument "unknown domain: <domain>" for a name outside
// the table and CodecUnavailable for a codec this build lacks. The factory
// sees only the options its descriptor names; a queryable codec gets
// `block_backend` set after construction.
std::unique_ptr<Codec> make_codec(const std::string& domain, const CodecOptions& options = {});

// The query operations of an in-place codec (its parse and query
// operations: meta, index, blocks, column names, schema), or nullptr when
// the entry is not one the readers open in place.
std::unique_ptr<QueryableCodec> open_in_place(const CodecDescriptor& descriptor);

// Test seam: when set, consulted first; returning nullptr falls through to
// the registry. Not for production use.
using CodecFactory = std::function<std::unique_ptr<Codec>(const std::string&, const CodecOptions&)>;
void set_codec_override(CodecFactory factory);

}  // namespace vq9
