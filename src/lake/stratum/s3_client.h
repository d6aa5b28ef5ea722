// A small S3 client over the suite's HTTP client: path-style requests
// signed with AWS Signature Version 4 (header form, payload hash signed),
// paged ListObjectsV2, HEAD, GET to a file, PUT from a file, DELETE.
// Messages never hold the secret key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

namespace stratum {

// An S3 answer outside 200-299: its HTTP status and the S3 error code of
// its XML body ("NoSuchKey", "SignatureDoesNotMatch"...; empty when none).
class S3Error : public vq9::NamedError {
 public:
  S3Error(long status, std::string code, const std::string& message)
      : vq9::NamedError("ClientError", message, vq9::ErrorCode::kUnreachable), status_(status), code_(std::move(code)) {}
  long status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  long status_;
  std::string code_;
};

struct S3Config {
  std::string endpoint;  // "http://127.0.0.1:9000" (scheme, host and port)
  std::string region = "us-east-1";
  std::string access_key;
  std::string secret_key;
};

struct S3Object {
  std::string key;
  std::string last_modified;  // as the store wrote it (ISO 8601, UTC)
  uint64_t size = 0;
};

struct S3Page {
  std::vector<S3Object> contents;
  bool truncated = false;
  std::string next_token;
};

struct S3Head {
  uint64_t size = 0;
  std::string etag;
};

class S3Client {
 public:
  explicit S3Client(S3Config config);

  // One ListObjectsV2 page ("continuation-token" only when token is not empty).
  S3Page list_page(const std::string& bucket, const std::string& prefix, const std::string& token = "") const;
  // Every object under prefix, page after page: the next page is asked for
  // once `on_object` has taken the last entry of the current one. A page
  // marked truncated without a token is an error (the listing would restart).
  void list(const std::string& bucket, const std::string& prefix,
            const std::function<void(const S3Object&)>& on_object) const;
  // Nothing when the object does not exist.
  std::optional<S3Head> head(const std::string& bucket, const std::string& key) const;
  // The object's bytes into `path` (a temporary file beside it, renamed into
  // place when complete). S3Error with code "NoSuchKey" when it is missing.
  void get_to_file(const std::string& bucket, const std::string& key, const std::string& path) const;
  // The file's bytes as the object, its SHA-256 signed as the payload hash.
  void put_file(const std::string& bucket, const std::string& key, const std::string& path) const;
  void remove(const std::string& bucket, const std::string& key) const;

  // The SigV4 request headers ("Name: value") for a request; exposed for tests.
  std::vector<std::string> sign(const std::string& method, const std::string& canonical_uri,
                                const std::string& canonical_query, const std::string& payload_hash,
                                const std::string& amz_date) const;

 private:
  S3Config config_;
  std::string host_;
};


// RFC 3986 percent-encoding of everything but unreserved characters (and
// '/' when keep_slash).
std::string uri_encode(const std::string& text, bool keep_slash);

}  // namespace stratum
