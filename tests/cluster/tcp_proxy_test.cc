// The test proxy over a loopback echo server: bytes pass, arrive late when the link is slowed,
// stop when it is cut, and connections from a cut source are closed while others pass.
#include "cluster/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zududor::cluster_testing {
namespace {

using namespace std::chrono_literals;

// The port is left at 0, so the kernel picks a free one, which getsockname then reads back into
// `port` in host byte order. The caller owns the returned descriptor.
int listen_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Echoes every byte back on every connection until the listener closes.
class EchoServer {
 public:
  EchoServer() : listener_(listen_loopback(&port_)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms limit bounds the time between two looks at the stop token; a blocking accept
        // would leave the destructor waiting in join().
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        workers_.emplace_back([fd] {
          char buffer[4096];
          for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) (void)::write(fd, buffer, n);
          ::close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    thread_.request_stop();
    // Joined before the listener closes, so the thread never polls a closed or reused descriptor
    // and no longer adds to workers_.
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  // Must stay declared before listener_: listen_loopback stores the port here while listener_ is
  // initialised, and a later default initialiser would set it back to 0.
  int port_ = 0;
  int listener_;
  // Each worker sits in read() until its connection ends, and destroying a jthread joins it, so
  // connections have to be closed before the server can go away.
  std::vector<std::jthread> workers_;
  std::jthread thread_;
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

// Sends `text` and reads the echo; "" when the connection ended or nothing came in `limit`.
std::string round_trip(int fd, const std::string& text, std::chrono::milliseconds limit = 5000ms) {
  // MSG_NOSIGNAL turns a send on a closed connection into an error; SIGPIPE would otherwise end
  // the whole test program.
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) return "";
    got.append(buffer, static_cast<std::size_t>(n));
  }
  // May be only the first part of `text` when the deadline passed in the middle of the echo.
  return got;
}

TEST(TcpProxy, ForwardsDelaysCutsAndBlackholes) {
  EchoServer echo;
  TcpProxy proxy;
  const int port = proxy.add_link("echo", echo.port());

  const int a = connect_to(port);
  EXPECT_EQ(round_trip(a, "hello"), "hello");
  // "hello" counts once in each direction: 5 + 5 bytes.
  EXPECT_EQ(proxy.forwarded_bytes("echo"), 10u);

  proxy.set_delay("echo", 200ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(round_trip(a, "late"), "late");
  // Both directions are delayed.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);

  proxy.set_mode("echo", LinkMode::kBlackhole);
  EXPECT_EQ(round_trip(a, "lost", 300ms), "");

  proxy.set_mode("echo", LinkMode::kCut);
  EXPECT_EQ(round_trip(a, "gone", 2000ms), "");
  ::close(a);
  // The connect itself succeeds, because the kernel completes the handshake for a listening
  // socket; the cut shows only when the proxy closes the accepted connection.
  const int refused = connect_to(port);
  EXPECT_EQ(round_trip(refused, "x", 2000ms), "");
  ::close(refused);

  proxy.heal();
  proxy.set_mode("echo", LinkMode::kOpen);
  const int b = connect_to(port);
  EXPECT_EQ(round_trip(b, "back"), "back");
  ::close(b);
}

TEST(TcpProxy, CutsOnlyTheNamedSources) {
  // Declared before the proxy and so destroyed after it.
  EchoServer echo;
  // Odd peer ports are "odd", even ones "even": two sources told apart by the resolver.
  TcpProxy proxy([](int peer_port, int) { return peer_port % 2 ? std::string("odd") : std::string("even"); });
  const int port = proxy.add_link("echo", echo.port());
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) fds.push_back(connect_to(port));
  // A full round trip on each connection proves that the proxy has accepted it, so the cut below
  // acts on connections already open.
  for (int fd : fds) EXPECT_EQ(round_trip(fd, "hi"), "hi");

  proxy.cut_sources("echo", {"odd"});
  for (int fd : fds) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // The client's local port is the peer port the proxy hands to the resolver, so the same parity
    // test predicts which connections are cut.
    const bool odd = ntohs(local.sin_port) % 2;
    EXPECT_EQ(round_trip(fd, "again", 2000ms), odd ? "" : "again");
    ::close(fd);
  }
}

}  // namespace
}  // namespace zududor::cluster_testing
