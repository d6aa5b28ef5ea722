// URL ingest: an HTTP(S) GET straight into a verified container. Line codecs
// encode the body as it arrives (nothing but the container touches the disk);
// every other codec downloads to a private buffer file beside the output,
// compresses from there and removes it in every outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/errors.h"
#include "vq9/container.h"

namespace vq9 {

inline constexpr const char* FETCH_USER_AGENT = "vq9-fetch/1.0";
inline constexpr long FETCH_TIMEOUT_SECONDS = 60;
inline constexpr long FETCH_MAX_REDIRECTS = 10;
inline constexpr size_t FETCH_PIECE = 1048576;

// A failure to open a URL or to read its body. `kind()` names it in messages
// ("URLError", "HTTPError", "TimeoutError"); the message never holds credentials.
class FetchError : public NamedError {
 public:
  using NamedError::NamedError;
};

// The URL with its user information and query replaced by "***", safe to print.
std::string redact_url(std::string_view url);
// Every URL inside a text redacted like redact_url.
std::string redact_urls_in(std::string_view text);

// The path component of a URL (no scheme, host, query or fragment).
std::string url_path(std::string_view url);
// The last segment of the URL's path, or the (redacted) URL when it is empty.
std::string fetch_label(std::string_view url);

// The codec implied by the URL path's suffix (".gz" ignored) or else by the
// Content-Type; nothing when neither says.
std::optional<std::string> infer_fetch_domain(std::string_view url, std::string_view content_type);

// An open HTTP GET whose body is read as a stream.
class HttpResponse {
 public:
  // Sends the request and waits for the response to start. FetchError for
  // anything that prevents it (refused, unresolved, time-out, TLS, an HTTP
  // status outside 200-299, a scheme other than http or https);
  // std::invalid_argument for a text that is not a URL at all.
  HttpResponse(const std::string& url, long timeout_seconds = FETCH_TIMEOUT_SECONDS);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  const std::string& content_type() const;
  long status() const;
  // The body as an input stream; a transfer error mid-body is rethrown from
  // the read as FetchError.
  std::istream& body();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct FetchOptions {
  std::string domain = "auto";  // a codec name or "auto"
  int preset = 9;
  int64_t chunk_lines = 500000;
  std::optional<std::string> delimiter;  // nothing: ","; used exactly as typed
  int backend = B_XZ;
  bool force_buffer = false;
  long timeout_seconds = FETCH_TIMEOUT_SECONDS;
};

// Runs the fetch command; returns 0, or 1 after "error: could not open ..."
// on standard error. Pipeline errors (VQ9Error, the gate's ExitRequest) pass through.
int cli_fetch(const std::string& url, const std::string& output, const FetchOptions& options = {});

}  // namespace vq9
