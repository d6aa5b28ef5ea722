// The HTTP response stream against a one-connection server on 127.0.0.1:
// a body that stops arriving ends in a time-out error, not a hang or a
// short success.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/http_client.h"

namespace vq9 {
namespace {

// Answers one request with `reply`, then keeps the connection open and
// silent until the client goes away.
class StallingServer {
 public:
  explicit StallingServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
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

TEST(FetchHttp, StalledBodyTimesOut) {
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: 1000\r\n\r\nabc\n");
  std::string got;
  try {
    HttpResponse response(server.url("/x"), {.connect_seconds = 1, .stall_seconds = 1});
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.content_type(), "text/csv");
    std::istream& body = response.body();
    char c;
    while (body.get(c)) got += c;
    FAIL() << "a stalled body must not end like a complete one";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "TimeoutError") << e.what();
  }
  EXPECT_EQ(got, "abc\n");
}

TEST(FetchHttp, StalledHeadersFailToOpen) {
  StallingServer server("HTTP/1.1 200 OK\r\n");
  try {
    HttpResponse response(server.url("/y"), {.connect_seconds = 1, .stall_seconds = 1});
    FAIL() << "opened a response whose headers never ended";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "TimeoutError") << e.what();
  }
}

}  // namespace
}  // namespace vq9
