/*
 * Runs the metrics HTTP server on loopback ports and checks its answers, its shutdown and its log
 * lines. The usual course is to bind to port 0, read the chosen port, run serve() on a second
 * thread, send requests, then call stop() and join. The failure tests call serve() or
 * serve_metrics() on the test's own thread instead, and rely on them returning once the listener
 * or the bind fails. The log level, the extra metrics text and METRICS_ADDR are process-wide, so
 * the fixture sets or clears them around each test.
 */
#include "metrics/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <prometheus/summary.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "common/loopback_client.h"
#include "common/shell_command.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "scrape_text.h"
#include "util/logging/logging.h"

namespace zududor::metrics {
namespace {

// A loopback port held by a listening socket for the life of the object.
class OccupiedPort {
 public:
  OccupiedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // sin_port is still 0, so bind lets the kernel pick a free port and getsockname then writes it
    // back into addr. A failure is recorded against the running test, but construction carries on.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~OccupiedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The descriptor of this process's socket bound to `port`, or -1.
int open_socket_on_port(int port) {
  // Entries here are named by descriptor number, which stoi turns back into a usable descriptor.
  // getsockname fails on anything that is not a socket, so files, pipes and the descriptor of this
  // very listing are passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// The lines of a captured log without their timestamps.
std::string without_timestamps(const std::string& log) {
  std::string out;
  // Drops everything up to the first space. A line without one is kept whole, because npos + 1
  // wraps to 0.
  for (const auto& line : testing::split_lines(log)) out += line.substr(line.find(' ') + 1) + "\n";
  return out;
}

class MetricsServerTest : public ::testing::Test {
 protected:
  // The log comparisons expect INFO as well as ERROR lines, so the filter must let both through.
  void SetUp() override { logging::set_filter(logging::LevelFilter(logging::Level::Info)); }
  void TearDown() override {
    set_extra_metrics("");
    ::unsetenv("METRICS_ADDR");
  }
};

TEST_F(MetricsServerTest, ServesScrapesToCurlAndHttplib) {
  init_storage_metrics();
  set_extra_metrics("zududor_http_test_marker 1\n");
  MetricsServer server;
  // Port 0 asks for any free port, so test runs cannot collide; port() then reports the real one.
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  const int port = server.port();
  ASSERT_NE(port, 0);
  // serve() blocks until stop() is called, so it needs its own thread while this one acts as the
  // client.
  std::thread serving([&] { server.serve(); });

  // Gathered once and compared with both responses, so nothing may change a metric while the test
  // runs.
  const std::string expected_body = gather_metrics();
  ASSERT_TRUE(expected_body.ends_with("zududor_http_test_marker 1\n"));

  httplib::Client client("127.0.0.1", port);
  const auto response = client.Get("/metrics");
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->body, expected_body);
  const auto other = client.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  const std::string curl = test_support::run_command(fmt::format("curl -sS -i http://127.0.0.1:{}/metrics", port),
                                                     test_support::Printed::kOutputOnly)
                               .first;
  const std::size_t body_start = curl.find("\r\n\r\n");
  ASSERT_NE(body_start, std::string::npos) << curl;
  // The + 2 keeps the line end of the last header, so the search below, which expects a line end
  // on both sides, works wherever the header stands. The body starts after all four separator
  // bytes.
  const std::string head = curl.substr(0, body_start + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_EQ(curl.substr(body_start + 4), expected_body);

  // stop() has to come before join(), since serve() would otherwise never return.
  server.stop();
  serving.join();
}

// Sends `request` on a new loopback connection, leaves it open for writing, and returns the
// head of the server's answer (its status line and headers).
std::string exchange_raw(int port, const std::string& request) {
  const int fd = test_support::connect_loopback(port);
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(test_support::send_all(fd, request));
  const std::string head = test_support::receive_until(fd, "\r\n\r\n");
  ::close(fd);
  return head;
}

TEST_F(MetricsServerTest, ABodyIsRefusedBeforeItIsRead) {
  MetricsServer server;
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  const int port = server.port();
  std::thread serving([&] { server.serve(); });

  // A chunked body whose end never comes: the server would read it, without bound, until the
  // client stops sending. The answer must come while the body is still open.
  const std::string chunked = "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                              std::string(4096, 'x') + "\r\n";
  // Promises 100000000 bytes but sends two, so a server that waited for the body would not answer.
  const std::string sized = "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nxx";
  // The chunk size 1000 is hexadecimal, matching the 4096 bytes sent. Both requests must get 413
  // and Connection: close, because the unread rest of a body would otherwise be taken for the next
  // request on that connection.
  for (const std::string& request : {chunked, sized}) {
    const std::string answer = exchange_raw(port, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, answer.find("\r\n"));
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  // A scrape that says its empty body's length is served as any other.
  EXPECT_TRUE(exchange_raw(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200 "));

  server.stop();
  serving.join();
}

TEST_F(MetricsServerTest, ResolvesHostNames) {
  MetricsServer server;
  ASSERT_TRUE(server.bind("localhost:0"));
  EXPECT_NE(server.port(), 0);
}

TEST_F(MetricsServerTest, StopBeforeServeEndsServeAtOnce) {
  MetricsServer server;
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  // The stop request must be remembered. serve() runs on this thread, so if it were forgotten the
  // test would hang rather than fail.
  server.stop();
  server.serve();  // returns instead of waiting for connections
}

TEST_F(MetricsServerTest, ListenerFailureIsLoggedAndServingReturns) {
  MetricsServer server;
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  // Put a non-socket in place of the listener, so that accepting fails.
  const int listener = open_socket_on_port(server.port());
  ASSERT_GE(listener, 0);
  const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 closes the listener and puts /dev/null under the same number in one step. The server
  // still holds that number, so its next accept fails with the "non-socket" error expected below.
  ASSERT_EQ(::dup2(not_a_socket, listener), listener);
  ::close(not_a_socket);

  ::testing::internal::CaptureStderr();
  server.serve();
  EXPECT_EQ(without_timestamps(::testing::internal::GetCapturedStderr()),
            "[ERROR] zududor::metrics: Metrics server error: Socket operation on non-socket\n");
}

TEST_F(MetricsServerTest, BindFailureIsLoggedAndServingReturns) {
  // Holds its port until the test ends, so the first case finds the address in use.
  OccupiedPort busy;
  struct Case {
    std::string address;
    std::string error;
  };
  // Without a colon the whole address is refused. With one, only the port is at fault, whether it
  // is empty or, at 65536, one above the largest port.
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", busy.port()), "Address already in use"},
      {"", "invalid socket address"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:65536", "invalid port value"},
      {"127.0.0.1:", "invalid port value"},
  };
  for (const auto& c : cases) {
    ::setenv("METRICS_ADDR", c.address.c_str(), 1);
    ::testing::internal::CaptureStderr();
    serve_metrics();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The INFO line comes before the bind attempt, so it appears in every case, even for an
    // address that cannot be parsed.
    EXPECT_EQ(without_timestamps(log),
              fmt::format("[INFO] zududor::metrics: Prometheus metrics server listening on http://{}/metrics\n"
                          "[ERROR] zududor::metrics: Failed to bind metrics server on {}: {} \u2014 Prometheus "
                          "/metrics endpoint will not be available. Set METRICS_ADDR to an unused address to "
                          "fix this.\n",
                          c.address, c.address, c.error));
  }
}

TEST_F(MetricsServerTest, ServeMetricsRegistersTheLabelledFamilies) {
  // Families without series are not in the scrape; registering another kind under a name that
  // exists throws. A fresh process shows what serve_metrics itself registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code is the number of names already taken. The first eleven are expected to
  // throw; zududor_memtable_flush_total is the counter-check, a name that serve_metrics leaves
  // free, so 12 would be as wrong as 10. The empty METRICS_ADDR makes the bind fail, so
  // serve_metrics returns and the probing can begin. The threadsafe style runs the test program
  // anew, which keeps registrations of earlier tests out of the count.
  EXPECT_EXIT(
      {
        ::setenv("METRICS_ADDR", "", 1);
        serve_metrics();
        int existing = 0;
        for (const char* name :
             {"zududor_rpc_requests_total", "zududor_rpc_errors_total", "zududor_rpc_duration_seconds",
              "zududor_raft_elections_total", "zududor_raft_proposals_total",
              "zududor_raft_append_entries_sent_total", "zududor_raft_leader_changes_total",
              "zududor_raft_current_term", "zududor_raft_is_leader", "zududor_raft_commit_index",
              "zududor_raft_last_applied", "zududor_memtable_flush_total"}) {
          try {
            // A free name is registered as a summary by this probe, which does no harm because the
            // child exits right after the loop.
            prometheus::BuildSummary().Name(name).Help("probe").Register(default_registry());
          } catch (const std::exception&) {
            ++existing;
          }
        }
        std::exit(existing);
      },
      ::testing::ExitedWithCode(11), "");
}

}  // namespace
}  // namespace zududor::metrics
