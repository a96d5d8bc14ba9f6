// A raw client connection to a loopback port, for tests that speak bytes to a server and read
// exactly what it sends back.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zududor::test_support {

// Connects the TCP socket `fd` to 127.0.0.1:`port`; false when it cannot. Made apart from the
// socket for tests that must connect without opening a descriptor.
inline bool connect_socket_to_loopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// Connects to 127.0.0.1:`port`, or returns -1. Receives on the connection time out after 60 s,
// so a server that never answers fails the test instead of hanging it.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval patience{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  if (!connect_socket_to_loopback(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes`; false when the connection takes only part of them.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the server sends until the first occurrence of `end` (included), or until it closes
// the connection or the receive times out; an empty `end` reads to the close.
inline std::string receive_until(int fd, std::string_view end = {}) {
  std::string received;
  char buffer[65536];
  while (end.empty() || received.find(end) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  if (!end.empty()) {
    if (const std::size_t at = received.find(end); at != std::string::npos) received.resize(at + end.size());
  }
  return received;
}

}  // namespace zududor::test_support
