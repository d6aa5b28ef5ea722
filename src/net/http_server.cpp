/*
 * Runs a threaded HTTP/1.x server on Boost.Asio and Beast. One accept thread takes sockets and
 * gives each admitted connection a thread and I/O context of its own, where requests are answered
 * one after another. Each request passes from header parsing to the optional admit hook, then the
 * body read into memory or a file, then the handler and the response writer, whose result decides
 * whether the connection is reused. The server mutex guards the connection list, the stopping flag
 * and the finished marks; where a connection's mutex is needed too, it is taken second. Stopping
 * ends the accept thread first, then waits for the connections.
 */
#include "net/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vq9::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts matter too: std::tolower is undefined for negative char values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Works in a single pass, so the ampersands it adds are not escaped again: "a<b" becomes "a&lt;b".
// Single quotes are left alone, so the result suits element text but not a single-quoted
// attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Either character alone counts, since a stray CR or LF in a header value could end the line early
// and start another header.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// The body owns its descriptor; a negative value means there is none to close.
FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// The name matches in any case, and the last of several equal headers wins: "X: 1" followed by "x:
// 2" gives "2". A header present with an empty value gives an empty string, not nullopt.
std::optional<std::string> Request::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) found = v;
  return found;
}

// The view points into `target`, so it must not outlive the request or a change to that string.
// Without a '?', find returns npos and substr yields the whole target.
std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Splits at the first '?', so "/a?x=1?y" gives "x=1?y". The targets "/a" and "/a?" both give an
// empty view and cannot be told apart here.
std::string_view Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view reason_phrase(int status) {
  // The range is checked before the cast to Beast's enum. Numbers Beast has no name for come back
  // as "<unknown-status>", which is mapped to the same "Unknown".
  if (status < 0 || status > 999) return "Unknown";
  auto b = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string_view r(b.data(), b.size());
  return r.empty() || r == "<unknown-status>" ? std::string_view("Unknown") : r;
}

// Formats UTC in the fixed form HTTP expects; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The English
// names come from tables, so the process locale cannot change them.
std::string http_date(int64_t epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// An empty `reason` falls back to the standard phrase, here for the page and again in
// write_response for the status line. The page always asks for the connection to close, which also
// keeps unread request bytes from being parsed as a next request.
Response error_page(int status, std::string reason) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  std::string shown = r.reason.empty() ? std::string(reason_phrase(status)) : r.reason;
  r.body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error response</title>\n"
           "</head>\n<body>\n<h1>Error response</h1>\n<p>Error code: " +
           std::to_string(status) + "</p>\n<p>Message: " + escape_html(shown) + ".</p>\n</body>\n</html>\n";
  r.headers = {{"Connection", "close"}, {"Content-Type", "text/html;charset=utf-8"}};
  r.close = true;
  return r;
}

// ---------------------------------------------------------------------------

namespace {

// `reading_header` covers waiting for a request, which a stop may cut short; `busy` covers reading
// its body and answering; `closed` is final.
enum class ConnState { reading_header, busy, closed };

// One accepted connection: its own I/O context, run only by its own thread,
// so that every read and write can carry a deadline.
struct Connection {
  // Declared before `stream`, which is constructed from it and must be destroyed first.
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  std::thread thread;
  // Guards `state`, `stop_requested` and the socket's closing.
  std::mutex mu;
  ConnState state = ConnState::reading_header;
  bool stop_requested = false;
  // Guarded by the server's mutex, not by `mu`. It is set as the thread's last act, after the
  // socket is closed, and permits joining and erasing the connection.
  bool finished = false;

  // Runs one asynchronous operation to its end or its deadline.
  template <class Start>
  error_code run(std::chrono::milliseconds limit, Start&& start) {
    error_code result = asio::error::would_block;
    // The deadline is absolute for the whole operation: a peer that sends a byte now and then does
    // not extend it. Expiry ends the operation with beast::error::timeout.
    stream.expires_after(limit);
    start([&result](error_code ec, std::size_t) { result = ec; });
    // A context whose run() has finished stays stopped, so without restart() the second operation
    // on a connection would never execute. run() returns once no work is left, by which time
    // `result` is set.
    ioc.restart();
    ioc.run();
    return result;
  }

  // Closes the socket once; later operations fail at once.
  void close_locked() {
    if (state == ConnState::closed) return;
    state = ConnState::closed;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
};

}  // namespace

// `accept_ioc` must precede `acceptor`, which is built on it. Entries in `conns` keep each
// connection alive while its thread uses a raw pointer to it, so an entry may go only after that
// thread is joined.
struct Server::Impl {
  ServerOptions options;
  HandleFn handle;
  AdmitFn admit;
  SpoolFn spool;

  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::thread accept_thread;
  uint16_t port = 0;
  bool started = false;

  mutable std::mutex mu;  // guards conns and stopping
  std::condition_variable conns_changed;
  std::list<std::shared_ptr<Connection>> conns;
  bool stopping = false;

  void accept_next();
  void serve(Connection& c);
  bool write_response(Connection& c, Response& r, int request_version, bool keep);
  void reap_finished_locked();
  // Connection threads call this without holding `mu`, possibly several at once, so the sink must
  // cope with concurrent notes.
  void note(const std::string& text) {
    if (options.errors) options.errors->note(text);
  }
};

// The caller holds `mu`. Joining under it cannot deadlock, because a thread sets `finished` while
// holding `mu` itself and does not take it again afterwards.
void Server::Impl::reap_finished_locked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::accept_next() {
  auto conn = std::make_shared<Connection>();
  // The new socket is created on the connection's own context, so its later operations run in the
  // connection's thread and not in the accept thread.
  acceptor.async_accept(conn->ioc, [this, conn](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // A failed accept (out of descriptors, a connection reset before it was
      // taken) ends that connection only.
      accept_next();
      return;
    }
    std::unique_lock lock(mu);
    // Returning without another accept_next() leaves the accept context without work, which lets
    // its thread end.
    if (stopping) return;
    // Finished connections are removed before counting, so they do not use up places under the
    // cap.
    reap_finished_locked();
    size_t live = conns.size();
    if (live >= options.max_connections) {
      lock.unlock();
      // Over the cap: one short answer without waiting, then close.
      std::string reply = "HTTP/1.1 503 Service Unavailable\r\nServer: " + options.server_name +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      error_code ignored;
      // Non-blocking with a single write: a client that does not read cannot hold up the accept
      // thread.
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(reply), ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      accept_next();
      return;
    }
    conn->stream.socket() = std::move(socket);
    conns.push_back(conn);
    Connection* raw = conn.get();
    // Started while `mu` is held. The thread needs `mu` to mark itself finished, so nobody can see
    // that mark before `thread` has been assigned.
    raw->thread = std::thread([this, raw] {
      try {
        serve(*raw);
      } catch (const std::exception& e) {
        note(std::string("connection error: ") + e.what());
      }
      std::lock_guard g(mu);
      {
        std::lock_guard cg(raw->mu);
        raw->close_locked();
      }
      raw->finished = true;
      conns_changed.notify_all();
    });
    lock.unlock();
    accept_next();
  });
}

// Sends the head and body, and returns true only if the connection may carry another request. A
// malformed header or reason throws before any byte is sent; serve() does not catch that, so the
// connection's thread notes it and closes the socket.
bool Server::Impl::write_response(Connection& c, Response& r, int request_version, bool keep) {
  for (const auto& [n, v] : r.headers)
    if (has_line_break(n) || has_line_break(v) || n.empty())
      throw std::logic_error("response header with a line break or no name");
  if (has_line_break(r.reason)) throw std::logic_error("reason phrase with a line break");
  bool http10 = options.http10 || request_version == 10;
  std::string head = options.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(r.status);
  head += ' ';
  head += r.reason.empty() ? std::string(reason_phrase(r.status)) : r.reason;
  head += "\r\nServer: " + options.server_name + "\r\nDate: " + http_date(std::time(nullptr)) + "\r\n";
  bool has_length = false, has_connection = false;
  for (const auto& [n, v] : r.headers) {
    if (iequals(n, "Content-Length")) has_length = true;
    if (iequals(n, "Connection")) has_connection = true;
    head += n + ": " + v + "\r\n";
  }
  // The length is stated even when `include_body` is false, so an answer without its body still
  // tells the size. A file takes precedence over `body`.
  if (!has_length) head += "Content-Length: " + std::to_string(r.file ? r.file->length() : r.body.size()) + "\r\n";
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones do not, so only the departure from
  // the default is announced: "close" for 1.1, "keep-alive" for 1.0. A Connection header set by
  // the response suppresses both.
  bool close = r.close || !keep;
  if (close && !has_connection && !http10) head += "Connection: close\r\n";
  if (!close && http10 && !has_connection) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  // These buffers only point at `head` and `r.body`; that is enough because run() blocks until the
  // write is over.
  std::vector<asio::const_buffer> bufs{asio::buffer(head)};
  if (r.include_body && !r.file && !r.body.empty()) bufs.push_back(asio::buffer(r.body));
  error_code ec = c.run(options.write_timeout, [&](auto handler) { asio::async_write(c.stream, bufs, handler); });
  if (ec) return false;
  if (r.include_body && r.file) {
    // The file goes out a piece at a time, so an answer's memory does not
    // grow with its size.
    std::string piece(std::min<uint64_t>(r.file->length(), 256 * 1024), '\0');
    uint64_t done = 0;
    while (done < r.file->length()) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), r.file->length() - done));
      // A read may return less than asked, so `done` advances by what was got. A 600 KiB file
      // normally goes out as 256, 256 and 88 KiB, each piece with its own write deadline. pread
      // leaves the descriptor's file position untouched.
      ssize_t got = ::pread(r.file->fd(), piece.data(), want, static_cast<off_t>(r.file->offset() + done));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before its stated length.
      if (got <= 0) {
        // The length is already promised: the client must see a short body.
        note("answer body file read failed after " + std::to_string(done) + " bytes");
        return false;
      }
      ec = c.run(options.write_timeout, [&](auto handler) {
        asio::async_write(c.stream, asio::buffer(piece.data(), static_cast<size_t>(got)), handler);
      });
      if (ec) return false;
      done += static_cast<uint64_t>(got);
    }
  }
  return !close;
}

// Answers requests until the peer, an error, a deadline or a stop ends the connection; the caller
// closes the socket. The buffer outlives each round because it may already hold the start of the
// next request, while the parser is good for one message.
void Server::Impl::serve(Connection& c) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(options.max_header_bytes);
    // The body limit applies once the request is admitted: a refusal of the
    // service comes before a refusal for size.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    {
      std::lock_guard g(c.mu);
      if (c.stop_requested || c.state == ConnState::closed) return;
      c.state = ConnState::reading_header;
    }
    // From the second request on, the idle limit covers both the wait and the arrival of the
    // complete header.
    auto header_time = first ? options.read_timeout : options.idle_timeout;
    first = false;
    error_code ec = c.run(header_time, [&](auto handler) { bhttp::async_read_header(c.stream, buffer, parser, handler); });
    {
      std::lock_guard g(c.mu);
      // A stop that came during the read wins, even if a complete header has just arrived: that
      // request is dropped unanswered.
      if (c.stop_requested || c.state == ConnState::closed) return;
      c.state = ConnState::busy;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        Response r = error_page(431, "Request Header Fields Too Large");
        write_response(c, r, 11, false);
      } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
                 ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted && ec != bhttp::error::partial_message) {
        Response r = error_page(400, "Bad request syntax");
        write_response(c, r, 11, false);
      }
      return;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? 10 : 11;
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto len = parser.content_length()) req.content_length = *len;
    req.chunked = parser.chunked();
    {
      // The error_code overload is used because the peer may already be gone; the address fields
      // then keep their defaults.
      error_code pe;
      auto ep = c.stream.socket().remote_endpoint(pe);
      if (!pe) {
        req.peer_address = ep.address().to_string();
        req.peer_port = ep.port();
      }
    }
    // Taken before the body is read, since the parser behind `msg` may be moved from below.
    bool keep = options.keep_alive && !options.http10 && msg.keep_alive();

    Response resp;
    try {
      std::optional<Response> early;
      if (admit) early = admit(req);
      if (early) {
        // The body has not been read, and on a reused connection its bytes would be taken for the
        // next request.
        if (req.announces_body()) early->close = true;
        resp = std::move(*early);
      } else {
        // Refuses on the declared size before inviting the body. A chunked request declares none,
        // so it is caught by the parser's limit during the read.
        if (req.content_length && *req.content_length > options.max_body_bytes) {
          Response r = error_page(413, "Request Entity Too Large");
          write_response(c, r, req.version, false);
          return;
        }
        if (req.announces_body()) {
          parser.body_limit(options.max_body_bytes);
          auto expect = req.header("Expect");
          // Such a client may hold its body back until it sees this interim reply, so it must go
          // out before the read.
          if (expect && iequals(*expect, "100-continue") && req.version == 11) {
            static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            ec = c.run(options.write_timeout, [&](auto h) { asio::async_write(c.stream, asio::buffer(cont), h); });
            if (ec) return;
          }
          if (spool) spool(req);
          if (req.body_path.empty()) {
            ec = c.run(options.read_timeout, [&](auto h) { bhttp::async_read(c.stream, buffer, parser, h); });
          } else {
            // The parser can change its body type only while no body has been parsed; the headers
            // already read move along with it.
            bhttp::request_parser<bhttp::file_body> to_file(std::move(parser));
            to_file.body_limit(options.max_body_bytes);
            // `write_new` fails if the path already exists, so the file must not be created
            // beforehand. A failure here becomes a 500.
            to_file.get().body().open(req.body_path.c_str(), beast::file_mode::write_new, ec);
            if (ec) throw std::runtime_error("cannot create the body file: " + ec.message());
            ec = c.run(options.read_timeout, [&](auto h) { bhttp::async_read(c.stream, buffer, to_file, h); });
            // Closed before the handler runs, so that the handler finds the complete file on disk.
            to_file.get().body().close();
          }
          if (ec == bhttp::error::body_limit) {
            Response r = error_page(413, "Request Entity Too Large");
            write_response(c, r, req.version, false);
            return;
          }
          if (ec) return;
          if (req.body_path.empty()) req.body = std::move(parser.get().body());
        }
        resp = handle(req);
      }
    } catch (const std::exception& e) {
      // The exception's text goes to the error sink alone; the client gets the plain 500 page,
      // which also ends the connection.
      note("error answering " + req.method + " " + req.target + ": " + e.what());
      resp = error_page(500, "Internal Server Error");
    }
    {
      // A stop while the answer was being made: this is the last one.
      std::lock_guard g(mu);
      if (stopping) keep = false;
    }
    if (!write_response(c, resp, req.version, keep)) return;
  }
}

// Nothing runs until start(). `admit` and `spool` may be empty, but `handle` is called without a
// check.
Server::Server(ServerOptions options, HandleFn handle, AdmitFn admit, SpoolFn spool)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handle = std::move(handle);
  impl_->admit = std::move(admit);
  impl_->spool = std::move(spool);
}

Server::~Server() { stop(); }

// Binds, listens and returns the actual port, which matters when the configured port is 0 and the
// system picks one. It works once per object: `started` stays set after stop().
uint16_t Server::start() {
  Impl& s = *impl_;
  if (s.started) throw std::logic_error("server already started");
  error_code ec;
  // A literal address is used as it is; anything else goes through the resolver.
  asio::ip::address addr = asio::ip::make_address(s.options.host, ec);
  tcp::endpoint endpoint;
  if (!ec) {
    endpoint = tcp::endpoint(addr, s.options.port);
  } else {
    tcp::resolver resolver(s.accept_ioc);
    auto results = resolver.resolve(s.options.host, std::to_string(s.options.port), ec);
    if (ec || results.empty())
      throw std::runtime_error("cannot resolve host '" + s.options.host + "': " + ec.message());
    // IPv4 first: clients given "localhost" mostly try 127.0.0.1.
    endpoint = results.begin()->endpoint();
    for (const auto& r : results)
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
  }
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  s.port = s.acceptor.local_endpoint().port();
  s.started = true;
  // An accept must be pending before the thread starts, or run() would find no work and return at
  // once.
  s.accept_next();
  s.accept_thread = std::thread([&s] { s.accept_ioc.run(); });
  return s.port;
}

// Blocks until every connection thread has ended, so a handler must not call it: it would wait for
// its own connection. Later calls, such as the destructor's, return early.
void Server::stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  {
    std::lock_guard g(s.mu);
    if (s.stopping && !s.accept_thread.joinable()) return;
    s.stopping = true;
  }
  // Posted so that the acceptor is closed in the thread that uses it. The join that follows
  // happens without `mu`, which the accept handler may need; after it no connection can be added.
  asio::post(s.accept_ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
  });
  if (s.accept_thread.joinable()) s.accept_thread.join();

  std::unique_lock lock(s.mu);
  // Idle connections close now; answers in progress finish and then close.
  for (auto& c : s.conns) {
    std::lock_guard cg(c->mu);
    c->stop_requested = true;
    if (c->state == ConnState::reading_header) {
      Connection* raw = c.get();
      // The close runs in the connection's own thread. If that thread is between operations, the
      // posted task waits for its next run() and aborts the read there.
      asio::post(raw->ioc, [raw] {
        std::lock_guard g(raw->mu);
        raw->close_locked();
      });
    }
  }
  auto all_finished = [&s] {
    return std::all_of(s.conns.begin(), s.conns.end(), [](const auto& c) { return c->finished; });
  };
  // Waiting releases `mu`, which the threads need to mark themselves finished.
  if (!s.conns_changed.wait_for(lock, s.options.stop_grace, all_finished)) {
    for (auto& c : s.conns) {
      std::lock_guard cg(c->mu);
      // Holding the connection's mutex while it is not closed ensures that the descriptor is still
      // this socket's and not a reused number.
      if (c->state != ConnState::closed) {
        // Unblocks a read or write in progress; the thread ends on its error.
        ::shutdown(c->stream.socket().native_handle(), SHUT_RDWR);
      }
    }
    // This wait has no limit: shutting the socket down ends I/O, but a handler still computing has
    // to return by itself.
    s.conns_changed.wait(lock, all_finished);
  }
  s.reap_finished_locked();
}

uint16_t Server::port() const { return impl_->port; }

// Finished connections stay listed until the next accept or stop, so they are left out of the
// count.
size_t Server::connections() const {
  std::lock_guard g(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                           [](const auto& c) { return !c->finished; }));
}

}  // namespace vq9::http
