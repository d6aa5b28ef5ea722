// The HTTP response stream against servers of the test's own on 127.0.0.1:
// a body that stops or trickles ends in a time-out error, not a hang or a
// short success; byte ranges are honoured or refused; credentials stay with
// the host they were given for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"

namespace vq9 {
namespace {

// Answers one request with `reply`, then keeps the connection open and
// silent until the client goes away.
class StallingServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread reaches accept; the backlog holds the connection.
  explicit StallingServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // The port was left at 0 for the kernel to choose, so it has to be read back before url() can
    // be used.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      // Silent until the client closes.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  // On Linux, shutting down the listening socket wakes a blocked accept, which lets the thread
  // end. If a client was accepted, the thread ends only when that client closes, so the response
  // must be destroyed before the server, as the scopes in the tests ensure.
  ~StallingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Short limits keep the stall tests to about a second each.
HttpOptions quick() {
  HttpOptions o;
  o.connect_seconds = 1;
  o.stall_seconds = 1;
  return o;
}

TEST(FetchHttp, StalledBodyTimesOut) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: 1000\r\n\r\nabc\n");
  // Declared outside the try block so that the bytes delivered before the time-out can still be
  // checked afterwards.
  std::string got;
  try {
    HttpResponse response(server.url("/x"), quick());
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.content_type(), "text/csv");
    std::istream& body = response.body();
    char c;
    while (body.get(c)) got += c;
    // Reached only if the loop ends normally, which would mean that 4 of the promised 1000 bytes
    // passed for a whole body.
    FAIL() << "a stalled body must not end like a complete one";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "TimeoutError") << e.what();
  }
  EXPECT_EQ(got, "abc\n");
}

TEST(FetchHttp, StalledHeadersFailToOpen) {
  // The blank line that ends the headers is never sent, so the constructor itself has to throw.
  StallingServer server("HTTP/1.1 200 OK\r\n");
  try {
    HttpResponse response(server.url("/y"), quick());
    FAIL() << "opened a response whose headers never ended";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "TimeoutError") << e.what();
  }
}

// Serves every connection on its own thread: reads the request head, keeps
// it, and hands the socket to `handler`, which answers (and may trickle or
// never end: a send fails once the client has gone).
class ScriptedServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;
  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Guards workers_ and requests_. The new worker takes the same mutex on its own thread, so
        // it simply waits if it gets there first.
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] {
          std::string request;
          char buf[4096];
          // A request head may arrive in several pieces, so reading goes on until the blank line.
          // If the client leaves early, the handler still runs with what came.
          while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
          }
          {
            // The request is recorded before the handler answers, so a test that has received an
            // answer will find its request in requests(). The lock is released before the handler
            // runs, so a slow handler does not block other connections.
            std::lock_guard lock(mu_);
            requests_.push_back(request);
          }
          handler_(c, request);
          ::close(c);
        });
      }
    });
  }
  // The acceptor is joined first, because until then it may still add to workers_. Joining the
  // workers then waits for each handler to return, so handlers must not run for ever.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since workers may still be adding requests.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A short send counts as failure. MSG_NOSIGNAL turns a write to a departed client into an error
// instead of a SIGPIPE that would kill the test process.
bool send_all(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Collects bytes up to a normal end of the body. A transfer error is thrown out of get() and
// passes through to the caller, losing what was collected.
std::string read_all(HttpResponse& response) {
  std::string got;
  char c;
  while (response.body().get(c)) got += c;
  return got;
}

TEST(FetchHttp, TrickleBelowTheRateFloorIsAStall) {
  // Ten bytes a second for as long as the client listens.
  ScriptedServer server([](int fd, const std::string&) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) return;
    // The 60 rounds bound the worker's life even if the client never gives up; normally a failed
    // send ends the loop sooner.
    for (int i = 0; i < 60 && send_all(fd, "0123456789"); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  HttpOptions o = quick();
  // The server's ten bytes a second are far below this floor, so the transfer must count as
  // stalled although data keeps arriving.
  o.min_bytes_per_second = 1024;
  auto start = std::chrono::steady_clock::now();
  try {
    HttpResponse response(server.url("/slow"), o);
    read_all(response);
    FAIL() << "a trickle must not read like a complete body";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "TimeoutError") << e.what();
  }
  // Ten seconds is well short of the minute the server would trickle for, so passing shows that
  // the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FetchHttp, ByteRanges) {
  const std::string resource = "abcdefghijklmnopqrstuvwxyz";
  // mode: 0 honours the range, 1 ignores it, 2 sends more than asked.
  std::atomic<int> mode{0};
  ScriptedServer server([&](int fd, const std::string& request) {
    size_t at = request.find("Range: bytes=");
    size_t first = 0, last = resource.size() - 1;
    // Both ends are inclusive: "3-6" gives first 3 and last 6, so part is the 4 bytes "defg".
    // Without a Range header the defaults cover the whole resource.
    if (at != std::string::npos) std::sscanf(request.c_str() + at, "Range: bytes=%zu-%zu", &first, &last);
    std::string part = resource.substr(first, last - first + 1);
    if (mode == 1) {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n" + resource);
      return;
    }
    // Content-Length grows with the part to 9 while Content-Range still says 3-6, so the response
    // is consistent as HTTP and only the requested range shows the excess.
    if (mode == 2) part += "EXTRA";
    send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                     std::to_string(last) + "/26\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" +
                     part);
  });
  HttpOptions o = quick();
  o.range = ByteRange{3, 6};
  {
    HttpResponse response(server.url("/r"), o);
    EXPECT_EQ(response.status(), 206);
    EXPECT_EQ(response.header("content-range"), "bytes 3-6/26");
    // Header names are looked up without regard to case, and one that was not sent gives nullopt.
    EXPECT_EQ(response.header("CONTENT-RANGE"), "bytes 3-6/26");
    EXPECT_EQ(response.header("etag"), std::nullopt);
    EXPECT_EQ(read_all(response), "defg");
  }
  // The line breaks on both sides make this match a complete header line with exactly the
  // requested bounds.
  EXPECT_NE(server.requests().back().find("\r\nRange: bytes=3-6\r\n"), std::string::npos);
  struct Case {
    int mode;
    const char* kind;
    const char* message;
  } cases[] = {
      {1, "HTTPError", "HTTP Error 200: the byte range was not honoured"},
      {2, "URLError", "response body longer than the requested range"},
  };
  for (const auto& c : cases) {
    mode = c.mode;
    try {
      HttpResponse response(server.url("/r"), o);
      read_all(response);
      ADD_FAILURE() << "mode " << c.mode << " accepted";
    } catch (const TransferError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A range whose last byte comes before its first is the caller's mistake, reported as
  // invalid_argument rather than as a TransferError.
  o.range = ByteRange{5, 4};
  EXPECT_THROW(HttpResponse(server.url("/r"), o), std::invalid_argument);
}

TEST(FetchHttp, RedirectsNeverCarryCredentialsToAnotherHost) {
  // Declared before origin, whose handler uses it by reference, so it is destroyed after origin's
  // workers have been joined.
  ScriptedServer target(
      [](int fd, const std::string&) { send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  // "localhost" and "127.0.0.1" are different hosts to the client.
  ScriptedServer origin([&](int fd, const std::string&) {
    send_all(fd,
             "HTTP/1.1 302 Found\r\nLocation: " + target.url("/there", "localhost") + "\r\nContent-Length: 0\r\n\r\n");
  });
  HttpOptions with_header = quick();
  with_header.headers = {"Authorization: Bearer sekrit"};
  struct Case {
    std::string url;
    HttpOptions options;
  } cases[] = {
      {"http://user:pw@127.0.0.1:" + std::to_string(origin.port()) + "/go", quick()},
      {origin.url("/go"), with_header},
  };
  for (const auto& c : cases) {
    HttpResponse response(c.url, c.options);
    EXPECT_EQ(read_all(response), "ok");
    // Shows that the credentials really were sent to the first host; without this, their absence
    // at the target would prove nothing.
    EXPECT_NE(origin.requests().back().find("Authorization: "), std::string::npos);
    EXPECT_EQ(target.requests().back().find("Authorization"), std::string::npos) << target.requests().back();
  }
}

}  // namespace
}  // namespace vq9
