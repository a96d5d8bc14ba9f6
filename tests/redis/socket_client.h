// A blocking TCP client for talking RESP to a server on loopback in tests. Every read waits
// at most a generous deadline, so a server that fails to answer fails the test instead of
// hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zududor::network::redis_service::testing {

class SocketClient {
 public:
  static constexpr int kDeadlineMs = 30'000;

  explicit SocketClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Exactly n bytes, or fewer when the server closes first or the deadline passes.
  std::string read(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      if (!wait_readable()) break;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Everything until the server closes the connection (or the deadline passes: then the
  // result lacks the "closed" mark and the test fails on it).
  std::string read_to_close(bool* closed) {
    std::string out;
    *closed = false;
    for (;;) {
      if (!wait_readable()) return out;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
      if (got <= 0) {
        *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
  }

  // True when the peer has closed: a read returns end of stream (or a reset).
  bool closed_by_peer() {
    bool closed = false;
    const std::string rest = read_to_close(&closed);
    return closed && rest.empty();
  }

 private:
  bool wait_readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, kDeadlineMs) == 1;
  }

  int fd_ = -1;
};

}  // namespace zududor::network::redis_service::testing
