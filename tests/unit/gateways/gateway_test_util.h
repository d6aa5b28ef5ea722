// Helpers of the gateway tests: a scratch folder and one raw HTTP exchange.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace gwtest {

namespace fs = std::filesystem;

inline void write(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Sends `request` to 127.0.0.1:port and reads until the server closes or
// has sent a complete answer (Content-Length bytes after the header block;
// none when `head`).
inline std::string exchange(uint16_t port, const std::string& request, bool head = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      size_t body = cl != std::string::npos && cl < end ? std::stoul(out.substr(cl + 16)) : 0;
      if (out.size() >= end + 4 + (head ? 0 : body)) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline std::string status_of(const std::string& r) { return r.substr(0, r.find("\r\n")); }
inline std::string body_of(const std::string& r) {
  size_t e = r.find("\r\n\r\n");
  return e == std::string::npos ? "" : r.substr(e + 4);
}

}  // namespace gwtest
