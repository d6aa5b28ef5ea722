// The server layer against raw sockets on 127.0.0.1: persistent connections
// that survive error answers, refusals before a body is read, limits, time-
// outs, the connection cap and a stop that does not hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/files.h"
#include "net/http_server.h"

namespace vq9::http {
namespace {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }

  // One response: the header block and, unless `head`, Content-Length body
  // bytes. Empty when the server closed or stayed silent for `wait`.
  std::string response(bool head = false, std::chrono::milliseconds wait = 5000ms) {
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        size_t cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) body = std::stoul(buf_.substr(cl + 16));
        size_t total = end + 4 + (head ? 0 : body);
        if (buf_.size() >= total) {
          std::string r = buf_.substr(0, total);
          buf_.erase(0, total);
          return r;
        }
      }
      if (!fill(wait)) return "";
    }
  }
  // True when the server closed the connection (within `wait`).
  bool closed(std::chrono::milliseconds wait = 5000ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c[4096];
        ssize_t n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0) return true;
        buf_.append(c, static_cast<size_t>(n));
      }
    }
    return false;
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c[65536];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

std::string status_line(const std::string& r) { return r.substr(0, r.find("\r\n")); }

// Echoes what it saw; "/throw" throws; "/slow" takes a while.
Response echo(Request& req) {
  if (req.path() == "/throw") throw std::runtime_error("boom");
  if (req.path() == "/slow") std::this_thread::sleep_for(300ms);
  Response r;
  r.headers.emplace_back("X-Target", req.target);
  r.headers.emplace_back("X-Peer", req.peer_address);
  r.body = req.method + " " + std::string(req.path()) + " [" + std::string(req.query()) + "] " + req.body;
  r.include_body = req.method != "HEAD";
  return r;
}

// Refuses POST to /refuse before its body, with an answer that keeps the
// connection (the layer must close it anyway when a body was announced).
std::optional<Response> admit(const Request& req) {
  if (req.path() == "/refuse") {
    Response r;
    r.status = 405;
    r.body = "no";
    return r;
  }
  return std::nullopt;
}

struct Fixture {
  explicit Fixture(ServerOptions o = {}) : server(o, echo, admit) { port = server.start(); }
  Server server;
  uint16_t port;
};

TEST(HttpServer, KeepsConnectionsOpenAcrossAnswersAndErrors) {
  TextSink errors;
  ServerOptions o;
  o.errors = &errors;
  Fixture f(o);
  Client c(f.port);
  c.send("GET /a%20b//c?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r = c.response();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("X-Target: /a%20b//c?x=1&y\r\n"), std::string::npos);
  EXPECT_NE(r.find("X-Peer: 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(r.find("GET /a%20b//c [x=1&y] "), std::string::npos);
  EXPECT_NE(r.find("\r\nDate: "), std::string::npos);

  // HEAD: the length of the body that is not sent.
  c.send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.response(true);
  EXPECT_NE(r.find("Content-Length: 11\r\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n"));

  // A refusal before a body-less request keeps the connection.
  c.send("GET /refuse HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(c.response()), "HTTP/1.1 405 Method Not Allowed");

  // A POST with a body that is read, then another request on the same line.
  c.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(c.response().find("POST /p [] hello"), std::string::npos);
  c.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(c.response().find("POST /c [] abc"), std::string::npos);

  // A handler that throws: 500, reported, the connection closed.
  c.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.response();
  EXPECT_EQ(status_line(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(c.closed());
  EXPECT_NE(errors.notes.find("boom"), std::string::npos);
}

TEST(HttpServer, RefusesBeforeReadingTheBody) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  Fixture f(o);
  {
    // Refused by the service: answered without the body, then closed so the
    // unread bytes are never taken for a request.
    Client c(f.port);
    c.send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(status_line(c.response()), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_TRUE(c.closed());
  }
  {
    // Too large: 413 at once, although the body never comes.
    Client c(f.port);
    c.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n");
    EXPECT_EQ(status_line(c.response(false, 2000ms)), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_TRUE(c.closed());
  }
  {
    // A chunked body that grows past the limit.
    Client c(f.port);
    c.send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(0x800, 'x') + "\r\n");
    EXPECT_EQ(status_line(c.response()), "HTTP/1.1 413 Request Entity Too Large");
  }
  {
    // Expect: 100-continue is answered before the body is sent.
    Client c(f.port);
    c.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(status_line(c.response()), "HTTP/1.1 100 Continue");
    c.send("ok");
    EXPECT_NE(c.response().find("POST /p [] ok"), std::string::npos);
  }
}

TEST(HttpServer, MalformedAndOversizedRequests) {
  ServerOptions o;
  o.max_header_bytes = 2048;
  Fixture f(o);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", "431"},
      {"GET\r\n\r\n", "400"},
      {"GET /x HTTP/9.9\r\n\r\n", "400"},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", "400"},
      {"GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400"},
      {"GET /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "400"},
  };
  for (const auto& k : cases) {
    Client c(f.port);
    c.send(k.request);
    std::string r = c.response();
    EXPECT_EQ(r.substr(9, 3), k.status) << k.request.substr(0, 40);
    EXPECT_TRUE(c.closed()) << k.request.substr(0, 40);
  }
}

TEST(HttpServer, TimeOutsAndHttp10) {
  ServerOptions o;
  o.read_timeout = 200ms;
  o.idle_timeout = 200ms;
  Fixture f(o);
  {
    // A header that never ends, and a body that never comes.
    Client c(f.port);
    c.send("GET /x HTTP/1.1\r\nHost: h\r\n");
    EXPECT_TRUE(c.closed(3000ms));
    Client d(f.port);
    d.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(d.closed(3000ms));
  }
  {
    // An HTTP/1.0 request is answered and closed.
    Client c(f.port);
    c.send("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(c.response()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.closed());
  }
  ServerOptions o10;
  o10.http10 = true;
  Fixture g(o10);
  Client c(g.port);
  c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(c.response()), "HTTP/1.0 200 OK");
  EXPECT_TRUE(c.closed());
}

TEST(HttpServer, ConnectionCapAndStop) {
  ServerOptions o;
  o.max_connections = 2;
  o.stop_grace = 2000ms;
  auto f = std::make_unique<Fixture>(o);
  Client a(f->port), b(f->port);
  a.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  b.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_FALSE(a.response().empty());
  ASSERT_FALSE(b.response().empty());
  Client over(f->port);
  EXPECT_EQ(status_line(over.response()), "HTTP/1.1 503 Service Unavailable");

  // A slow answer in progress finishes during the stop; idle ones close.
  Client slow(f->port);  // refused: cap
  a.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { f->server.stop(); });
  std::string r = a.response();
  stopper.join();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(b.closed(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(f->server.connections(), 0u);
  f->server.stop();  // twice is fine
  f.reset();
}

TEST(HttpServer, BindErrors) {
  Fixture f;
  ServerOptions o;
  o.port = f.port;
  Server second(o, echo);
  EXPECT_THROW(second.start(), std::exception);
  ServerOptions bad;
  bad.host = "no-such-host.invalid";
  Server third(bad, echo);
  EXPECT_THROW(third.start(), std::exception);
  Server never(ServerOptions{}, echo);
  never.stop();
}

TEST(HttpServer, BodiesToAndFromFiles) {
  TempDir dir("http-test-");
  const std::string content = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  const fs::path source = dir.path() / "source";
  std::ofstream(source, std::ios::binary) << content;
  std::atomic<int> released{0};
  int spooled = 0;

  auto spool = [&](Request& req) {
    if (req.path() != "/spool") return;
    req.body_path = (dir.path() / ("body" + std::to_string(++spooled))).string();
    req.body_keep = std::shared_ptr<void>(nullptr, [&released](void*) { ++released; });
  };
  // "/file?<offset>-<length>" answers with that stretch of the source file,
  // other paths with their bodies (read from the spool file for "/spool").
  auto handle = [&](Request& req) {
    Response r;
    if (req.path() != "/file") {
      std::ifstream in(req.body_path, std::ios::binary);
      r.body = req.body_path.empty() ? "held in memory: " + req.body : std::string(std::istreambuf_iterator<char>(in), {});
      return r;
    }
    std::string q(req.query());
    uint64_t offset = std::stoull(q), length = std::stoull(q.substr(q.find('-') + 1));
    r.file = std::make_shared<const FileBody>(::open(source.c_str(), O_RDONLY | O_CLOEXEC), offset, length);
    r.include_body = req.method != "HEAD";
    return r;
  };
  ServerOptions o;
  o.max_body_bytes = 100000;
  Server server(o, handle, {}, spool);
  uint16_t port = server.start();

  Client c(port);
  struct Case {
    uint64_t offset, length;
  };
  for (Case k : {Case{0, 200000}, Case{199999, 1}, Case{77777, 70000}, Case{5, 0}}) {
    c.send("GET /file?" + std::to_string(k.offset) + "-" + std::to_string(k.length) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string r = c.response();
    EXPECT_NE(r.find("Content-Length: " + std::to_string(k.length) + "\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), content.substr(k.offset, k.length)) << k.offset;
  }
  c.send("HEAD /file?10-500 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = c.response(true);
  EXPECT_NE(head.find("Content-Length: 500\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));

  // Bodies go to the spool file, by length and chunked; the keeper is let go
  // once the request is answered.
  std::string body(90000, 'z');
  c.send("PUT /spool HTTP/1.1\r\nHost: h\r\nContent-Length: 90000\r\n\r\n" + body);
  EXPECT_NE(c.response().find("\r\n\r\n" + body), std::string::npos);
  c.send("PUT /spool HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_TRUE(c.response().ends_with("\r\n\r\nabcde"));
  c.send("PUT /other HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(c.response().ends_with("held in memory: abc"));
  EXPECT_EQ(released.load(), 2);

  // A chunked body past the limit: 413, and the keeper is let go.
  {
    Client big(port);
    big.send("PUT /spool HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(50000, 'q');
    for (int i = 0; i < 3; ++i) big.send("c350\r\n" + chunk + "\r\n");
    EXPECT_EQ(status_line(big.response()), "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_TRUE(big.closed());
  }
  for (int i = 0; i < 100 && released.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(released.load(), 3);

  // A file shorter than the promised length: the connection closes early.
  Client shortc(port);
  shortc.send("GET /file?199000-5000 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(shortc.response(), "");
  EXPECT_TRUE(shortc.closed());
  server.stop();
}

}  // namespace
}  // namespace vq9::http
