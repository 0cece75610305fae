// Raw loopback sockets for the server tests: whole exchanges compared byte for byte, and connections held open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace mcptest {

// Answers a connected blocking TCP socket that the caller must close, or -1 when the connection
// cannot be made. Both the default address and the port refer to the local machine.
inline int connect_to(std::uint16_t port, const char *address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Same as connect_to, but over IPv6 to the loopback address ::1, with no address parameter.
inline int connect_to6(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, or what came before `limit`.
inline std::string read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string got;
  // The deadline is fixed once, so `limit` bounds the whole read, not each wait. A peer that keeps
  // the connection open therefore costs the full limit.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error ends the read and keeps whatever has arrived so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed in order and a negative value is an error. Either one ends the
    // read.
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// With `between` at zero the whole string goes out in one send call. MSG_NOSIGNAL makes a closed
// peer return an error instead of raising SIGPIPE in the test process.
inline void send_all(int fd, const std::string &bytes, std::chrono::microseconds between = {}) {
  if (between.count() == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return;
  }
  for (char c : bytes) {
    ::send(fd, &c, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(between);
  }
}

// Sends the request and answers the whole response.
inline std::string round_trip(std::uint16_t port, const std::string &request, std::chrono::microseconds between = {}) {
  // A failed connect gives a marker string instead of a response, so a byte-for-byte comparison
  // fails visibly.
  int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  send_all(fd, request, between);
  // Uses read_to_end's default limit of 20 s.
  std::string got = read_to_end(fd);
  ::close(fd);
  return got;
}

}  // namespace mcptest
