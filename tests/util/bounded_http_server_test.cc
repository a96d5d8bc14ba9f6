// The HTTP server as clients meet it on a socket: pipelined requests, slow and idle clients
// that hold only their own connections, the connection cap, and an accept loop that outlives
// a lack of descriptors.
#include "util/bounded_http_server.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/descriptor_shortage.h"
#include "common/loopback_client.h"
#include "util/tcp_listener.h"

namespace zududor::util {
namespace {

using namespace std::chrono_literals;
using test_support::connect_loopback;
using test_support::receive_until;
using test_support::send_all;

constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kHello = "HTTP/1.1 200 OK\r\n";

// A server on a loopback port: GET and POST /hello answer "hello", GET /bye answers "bye" and
// asks for the connection to be closed.
class Served {
 public:
  explicit Served(HttpServerLimits limits = {}) : server_(limits) {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
    server_.Post("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
    server_.Get("/bye", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Connection", "close");
      response.set_content("bye", "text/plain");
    });
    server_.adopt(bind_tcp_listener("127.0.0.1:0").value());
    serving_ = std::thread([this] { served_ = server_.serve(); });
  }
  ~Served() {
    server_.stop();
    serving_.join();
  }

  BoundedHttpServer& server() { return server_; }
  int connect() const { return connect_loopback(server_.port()); }

  // Polls until `n` connections are being served; false when they never are.
  bool wait_for_open(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_.open_connections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  BoundedHttpServer server_;
  std::thread serving_;
  std::expected<void, std::string> served_;
};

// How often `text` occurs in `in`.
std::size_t count(std::string_view in, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = in.find(text); at != std::string_view::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

// What the server sends until `text` has come `n` times, or it closes the connection, or 60 s
// pass without a byte.
std::string receive_count(int fd, std::string_view text, std::size_t n) {
  std::string received;
  pollfd p{fd, POLLIN, 0};
  while (count(received, text) < n && ::poll(&p, 1, 60'000) == 1) {
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// True when the server closes the connection (after whatever it still sends).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, 60'000) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
}

TEST(BoundedHttpServer, PipelinedRequestsAreAnsweredInOrder) {
  Served served;
  const int fd = served.connect();
  // Three requests in one write: each is answered, and the connection stays open for more.
  ASSERT_TRUE(send_all(fd, std::string(kGet) + std::string(kGet) + std::string(kGet)));
  const std::string answers = receive_count(fd, "hello", 3);
  EXPECT_EQ(count(answers, kHello), 3u) << answers;
  ASSERT_TRUE(send_all(fd, kGet));
  EXPECT_TRUE(receive_until(fd, "hello").starts_with(kHello));
  // A reply that closes the connection ends it: what was pipelined behind it is not answered.
  ASSERT_TRUE(send_all(fd, "GET /bye HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(kGet)));
  const std::string rest = receive_until(fd);
  EXPECT_EQ(count(rest, "HTTP/1.1 "), 1u) << rest;
  EXPECT_TRUE(rest.ends_with("bye")) << rest;
  ::close(fd);
}

TEST(BoundedHttpServer, StalledClientsHoldOnlyTheirOwnConnections) {
  // More stalled clients than cores, and than the eight workers of httplib's own pool; they
  // stall far longer than the test takes.
  const std::size_t stalled_count = std::max(16u, 2 * std::thread::hardware_concurrency());
  Served served(HttpServerLimits{.max_connections = stalled_count + 1, .head_timeout = 10min, .io_timeout = 10min});
  std::vector<int> stalled;
  for (std::size_t i = 0; i < stalled_count; ++i) {
    stalled.push_back(served.connect());
    ASSERT_TRUE(send_all(stalled.back(), "GET /hello HTTP/1.1\r\nHo"));
  }
  ASSERT_TRUE(served.wait_for_open(stalled_count));
  const int fd = served.connect();
  ASSERT_TRUE(send_all(fd, kGet));
  EXPECT_TRUE(receive_until(fd, "hello").starts_with(kHello));
  ::close(fd);
  for (const int s : stalled) ::close(s);
}

TEST(BoundedHttpServer, TimeBoundsCloseTheConnection) {
  // Each case sets one bound short and leaves every other (the wait for any single byte
  // included) far beyond the client's patience, so only that bound can close the connection.
  const HttpServerLimits patient{.idle_timeout = 10min, .head_timeout = 10min, .exchange_timeout = 10min,
                                 .io_timeout = 10min};
  struct Case {
    const char* name;
    HttpServerLimits limits;
    std::string sent;  // then nothing more
    std::string_view answer_starts;
  };
  HttpServerLimits idle = patient, head = patient, exchange = patient, head_size = patient;
  idle.idle_timeout = 50ms;
  head.head_timeout = 50ms;
  exchange.exchange_timeout = 50ms;
  head_size.max_head_bytes = 1024;
  const Case cases[] = {
      {"idle before a request", idle, "", ""},
      {"idle after a request", idle, std::string(kGet), kHello},
      {"head not whole in time", head, "GET /hello HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400"},
      // The exchange is over: no time is left for a reply either.
      {"body not whole in time", exchange, "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", ""},
      {"head too long", head_size, "GET /hello HTTP/1.1\r\nX-Pad: " + std::string(2000, 'a'), "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    Served served(c.limits);
    const int fd = served.connect();
    ASSERT_TRUE(send_all(fd, c.sent)) << c.name;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << c.name << ": the connection was kept";
    EXPECT_TRUE(receive_until(fd, std::string(c.answer_starts)).starts_with(c.answer_starts)) << c.name;
    EXPECT_TRUE(closed_by_server(fd)) << c.name;
    ::close(fd);
  }
}

TEST(BoundedHttpServer, ConnectionsPastTheCapAreRefused) {
  Served served(HttpServerLimits{.max_connections = 2});
  const int first = served.connect();
  const int second = served.connect();
  ASSERT_TRUE(served.wait_for_open(2));
  const int third = served.connect();
  const std::string refused = receive_until(third);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\ntoo many open connections")) << refused;
  ::close(third);
  // The connections within the cap are served, and a closed one makes room.
  ASSERT_TRUE(send_all(second, kGet));
  EXPECT_TRUE(receive_until(second, "hello").starts_with(kHello));
  ::close(first);
  ASSERT_TRUE(served.wait_for_open(1));
  const int fourth = served.connect();
  ASSERT_TRUE(send_all(fourth, kGet));
  EXPECT_TRUE(receive_until(fourth, "hello").starts_with(kHello));
  ::close(fourth);
  ::close(second);
}

TEST(BoundedHttpServer, StopClosesOpenConnections) {
  Served served;
  const int fd = served.connect();
  ASSERT_TRUE(send_all(fd, kGet));
  ASSERT_TRUE(receive_until(fd, "hello").starts_with(kHello));
  served.server().stop();
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
}

TEST(BoundedHttpServer, AcceptsAgainAfterRunningOutOfDescriptors) {
  test_support::StderrPipe log;
  Served served;
  // The client's socket is made before the shortage and connects during it, so the server's
  // accept finds no descriptor for it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  {
    test_support::DescriptorShortage shortage;
    ASSERT_TRUE(test_support::connect_socket_to_loopback(fd, served.server().port()));
    ASSERT_TRUE(log.wait_for("HTTP accept error: Too many open files"));
  }
  ASSERT_TRUE(send_all(fd, kGet));
  EXPECT_TRUE(receive_until(fd, "hello").starts_with(kHello));
  ::close(fd);
}

}  // namespace
}  // namespace zududor::util
