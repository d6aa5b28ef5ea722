// Verification of AWS Signature Version 4 requests signed in the
// Authorization header, against one key pair.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/bytes.h"

namespace portico {

// The largest accepted difference, in seconds, between a request's
// x-amz-date and the server clock.
inline constexpr int CLOCK_SKEW = 900;

struct SigV4Options {
  // The credential scope must name this region and this service.
  std::string region = "us-east-1";
  std::string service = "s3";
  // Seconds since the epoch, with fractions; empty: the system clock.
  std::function<double()> now;
};

// Header name in lower case -> value.
using HeaderMap = std::unordered_map<std::string, std::string>;

struct Verdict {
  bool ok = false;
  std::string reason;
};

class SigV4Verifier {
 public:
  SigV4Verifier(std::string access_key, std::string secret_key, SigV4Options options = {});

  // (true, "ok") for an authentic request, else (false, reason). `path` and
  // `query` are the request target's two parts exactly as received. Besides
  // the signature, the credential scope must name the configured region,
  // the service and the date of x-amz-date; host and x-amz-date must be
  // signed; with `has_body` the payload hash header must be signed too and
  // must not be "UNSIGNED-PAYLOAD" (the caller compares it with the body).
  // Key id and signature are compared in constant time. Never throws for
  // bad input.
  Verdict verify(std::string_view method, std::string_view path, std::string_view query, const HeaderMap& headers,
                 bool has_body = false) const;

  const std::string& access_key() const { return access_key_; }

 private:
  std::string access_key_;
  std::string secret_key_;
  SigV4Options options_;
};

// Query pairs split at "&" (empty pieces dropped) and the first "=", sorted
// by name then value, joined again; escapes stay as sent.
std::string canonical_query(std::string_view raw_query);

// The request signature: 64 lower-case hexadecimal digits.
std::string sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                            std::string_view service, std::string_view string_to_sign);

}  // namespace portico
