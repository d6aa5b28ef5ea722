// The HTTP/1.x server layer of the suite's services (Boost.Beast): one
// listening socket, one thread per connection up to a cap, header and body
// limits checked before a body is read, time-outs on every read and write,
// persistent connections that stay usable after an error answer, and a stop
// that lets answers in progress finish.
//
// A service supplies two functions. `admit` sees each request once its
// header block is in, before any body byte is read, and may answer it there
// (a refusal, or a request that needs no body); `handle` answers requests
// that were admitted, with their bodies read. Both run on the connection's
// thread; many connections call them at once.
//
// The request target is kept exactly as received (no decoding), as request
// signatures need it. Nothing here prints: errors that no answer covers
// (a handler that throws) go to the error sink, if any, and are answered 500.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sink.h"

namespace vq9::http {

struct Request {
  // As received: the method text ("GET", "PROPFIND"...) and the raw target.
  std::string method;
  std::string target;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
  // In arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The announced body: its Content-Length, or chunked.
  std::optional<uint64_t> content_length;
  bool chunked = false;
  // Read only for admitted requests.
  std::string body;
  // Set by the service's spool function before the body is read: the body
  // is written to this new file instead of `body`, and `body_keep` (a
  // working folder that removes itself, say) lives as long as the request.
  std::string body_path;
  std::shared_ptr<void> body_keep;
  // The peer's address as text ("127.0.0.1", "::1") and port.
  std::string peer_address;
  uint16_t peer_port = 0;

  // The last value of the header `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The target before its first "?", and the text after it ("" without one).
  std::string_view path() const;
  std::string_view query() const;
  // True when a body was announced (a Content-Length above 0, or chunked).
  bool announces_body() const { return chunked || content_length.value_or(0) > 0; }
};

// A stretch of an open file, sent as an answer's body: `length` bytes from
// `offset`. Takes the descriptor and closes it when the last holder lets go.
class FileBody {
 public:
  FileBody(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t length_;
};

struct Response {
  int status = 200;
  // The reason phrase; empty: the standard one for the status.
  std::string reason;
  // Sent in this order after Server and Date; Content-Length is added by the
  // layer (the length of `body`, also when the body is not sent).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent instead of `body` when set (Content-Length is then its length).
  // Read a piece at a time while it is written; a read that fails or comes
  // up short part-way closes the connection.
  std::shared_ptr<const FileBody> file;
  // False for answers to HEAD: the header block says the body's length, but
  // the body is not sent.
  bool include_body = true;
  // Close the connection after this answer.
  bool close = false;
};

// The standard error answer: an HTML page naming the code and the reason,
// "Content-Type: text/html;charset=utf-8", and the connection closed after
// it (the way of simple servers that answer one request per connection).
Response error_page(int status, std::string reason = "");

// The standard reason phrase of a status ("Not Found"), or "Unknown".
std::string_view reason_phrase(int status);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") of seconds
// since the epoch.
std::string http_date(int64_t epoch_seconds);

struct ServerOptions {
  // Address to bind: a literal IPv4 or IPv6 address or a host name (its first
  // address is used); port 0 lets the system choose.
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Connections served at once; a connection beyond the cap is answered 503
  // and closed.
  size_t max_connections = 128;
  // The request line and header block; beyond it: 431 and close.
  uint32_t max_header_bytes = 64 * 1024;
  // Bodies of admitted requests; beyond it: 413 and close, nothing read.
  uint64_t max_body_bytes = 1024 * 1024;
  // Reading one request (header and body), waiting for the next request on
  // a persistent connection, and writing one answer.
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};
  // How long stop() lets answers in progress finish before closing them.
  std::chrono::milliseconds stop_grace{5000};
  // False: every connection is closed after its first answer.
  bool keep_alive = true;
  // Answer with the HTTP/1.0 status line (and close after each answer).
  bool http10 = false;
  std::string server_name = "vq9";
  // Errors that no answer covers (a handler that threw), one note each.
  Sink* errors = nullptr;
};

// Answers a request before its body is read, or lets it through (nothing).
// A request announcing a body that is answered here has its connection
// closed after the answer, so its unread bytes are never taken for the next
// request.
using AdmitFn = std::function<std::optional<Response>(const Request&)>;
using HandleFn = std::function<Response(Request&)>;
// Sees an admitted request that announces a body, before the body is read,
// and may set its `body_path` (and `body_keep`) to have the body written to
// a file. A throw is answered 500.
using SpoolFn = std::function<void(Request&)>;

class Server {
 public:
  // `admit` may be empty: every request is admitted; `spool` may be empty:
  // bodies are read into memory.
  Server(ServerOptions options, HandleFn handle, AdmitFn admit = {}, SpoolFn spool = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts accepting on a thread of its own; returns the
  // port bound. Errors binding (address in use, a host that does not
  // resolve) are std::system_error / std::runtime_error; nothing is left
  // running. Called once.
  uint16_t start();
  // Stops accepting, closes idle connections, lets answers in progress
  // finish (up to `stop_grace`, then closes them) and waits for every
  // connection thread. Safe before start() and more than once.
  void stop();

  uint16_t port() const;
  // Connections open now.
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq9::http
