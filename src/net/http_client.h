// The HTTP client of the suite: one GET over http or https whose body is
// read as a stream, with time-outs, a stall limit, byte ranges and
// redirects. The URL fetch uses it; the remote range reader and the S3
// client build on it. Nothing here prints: failures are TransferErrors whose
// messages never hold credentials.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace vq9 {

// A failure to open a URL or to read its body. `kind()` names it in messages:
// "URLError" (refused, unresolved, TLS, a scheme other than http or https, a
// broken transfer), "HTTPError" (a status outside 200-299, or a range the
// server did not honour), "TimeoutError" (no connection or response in time,
// a stalled body, the overall deadline).
class TransferError : public NamedError {
 public:
  TransferError(std::string kind, const std::string& message)
      : NamedError(std::move(kind), message, vq9::ErrorCode::kUnreachable) {}
};

// Bytes `first` to `last` of the resource, both included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

struct HttpOptions {
  std::string user_agent = "vq9-fetch/1.0";
  // Connecting, and waiting for the response to start.
  long connect_seconds = 60;
  // The stall limit: a transfer that moves fewer than `min_bytes_per_second`
  // bytes a second on average over any `stall_seconds` window ends with a
  // TimeoutError (a silent server, or one that trickles).
  long stall_seconds = 60;
  long min_bytes_per_second = 1;
  // The whole transfer, body included; 0 for none.
  long total_seconds = 0;
  long max_redirects = 10;
  // Asks for these bytes only: the answer must be 206 with a Content-Range
  // that starts at `first`, and a body longer than the range is an error.
  std::optional<ByteRange> range;
  // Further request headers, "Name: value", sent after User-Agent and
  // Accept-Encoding. Redirects to another host never carry them, nor the
  // user information of the URL.
  std::vector<std::string> headers;
  // "GET" (the default), "HEAD", "PUT" or "DELETE". Only GET follows redirects.
  std::string method = "GET";
  // PUT: the request body, read from this file.
  std::optional<std::string> upload_file;
  // Answers outside 200-299 are returned (status() and body() tell them)
  // instead of raised as HTTPError.
  bool any_status = false;
};

// An open HTTP request (a GET unless the options say otherwise) whose
// response body is read as a stream. The body arrives exactly
// as the server stores it ("Accept-Encoding: identity").
class HttpResponse {
 public:
  // Sends the request and waits for the response to start. TransferError for
  // anything that prevents it; std::invalid_argument for a text that is not
  // a URL at all.
  explicit HttpResponse(const std::string& url, const HttpOptions& options = {});
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  long status() const;
  const std::string& content_type() const;
  // A header of the final response by name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The body as an input stream; a transfer error mid-body is rethrown from
  // the read as TransferError.
  std::istream& body();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL with its user information, query and fragment replaced by "***",
// safe to print.
std::string redact_url(std::string_view url);
// Every URL inside a text redacted like redact_url.
std::string redact_urls_in(std::string_view text);
// The path component of a URL (no scheme, host, query or fragment).
std::string url_path(std::string_view url);

// One POST of `body` with the given request headers ("Name: value"); the
// response body, at most `max_body` bytes. Redirects are not followed;
// `timeout_seconds` bounds the connection and any stall of the reply;
// `total_seconds`, when above 0, the whole exchange. TransferError for a
// failed transfer, a status outside 200-299 or a body that is too long.
std::string http_post(const std::string& url, std::string_view body, const std::vector<std::string>& headers,
                      long timeout_seconds, size_t max_body, long total_seconds = 0);

}  // namespace vq9
