// A short hostile-load check of the gateway's REST and Redis ports, on the built program: while
// slow REST clients drip their requests, bad logins pour in, the Redis port is filled past its cap with idle
// connections and clients announce huge bulk strings before AUTH, pipelined requests are
// answered, a normal call on each interface is answered, and the gateway's peak memory stays
// under kPeakMemoryBound. Each attack is one row of a table; the normal calls run while they
// all go on.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/loopback_client.h"
#include "gateway_process.h"
#include "db/db_test_util.h"

namespace zududor::e2e {
namespace {

using namespace std::chrono_literals;
using test_support::connect_loopback;
using test_support::receive_until;
using test_support::send_all;

// Far above what the gateway needs under this load (some tens of MiB), far below what an
// unbounded listener took: three unauthenticated Redis clients once made it hold 1.2 GiB.
constexpr std::size_t kPeakMemoryBound = 256u << 20;
constexpr int kRedisMaxClients = 32;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One answer read from a keep-alive connection (its body framed by Content-Length); status 0
// when the connection ended first.
HttpAnswer read_answer(int fd, std::string& pending) {
  HttpAnswer answer;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = pending.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoull(pending.substr(at + 16));
    }
    if (head_end != std::string::npos && pending.size() >= head_end + 4 + length) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return answer;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  if (pending.starts_with("HTTP/1.1 ")) answer.status = std::atoi(pending.c_str() + 9);
  answer.body = pending.substr(head_end + 4, length);
  pending.erase(0, head_end + 4 + length);
  return answer;
}

std::string login_request(std::string_view password) {
  const std::string body = fmt::format(R"({{"username":"admin","password":"{}"}})", password);
  return fmt::format("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

std::string status_request(const std::string& token) {
  return fmt::format("GET /api/v1/admin/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", token);
}

class HostileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = start_gateway(fmt::format("http://127.0.0.1:{}", free_port()), ports_, dir_.path() / "gateway.log",
                             {{"GATEWAY_JWT_SECRET", "hostile-load-secret"},
                              {"GATEWAY_USERS", "admin:pw:admin"},
                              {"GATEWAY_REDIS_MAX_CLIENTS", std::to_string(kRedisMaxClients)},
                              {"GATEWAY_REDIS_TIMEOUT", "1"}});
    ASSERT_TRUE(gateway_serves(*gateway_)) << gateway_->log();
  }
  void TearDown() override {
    stop_ = true;
    for (auto& attacker : attackers_) attacker.join();
    for (const int fd : held_) ::close(fd);
  }

  // A thread that attacks until the test ends.
  void attack(std::function<void()> body) { attackers_.emplace_back(std::move(body)); }
  // A connection held open until the test ends.
  int hold(int port) {
    const int fd = connect_loopback(port);
    held_.push_back(fd);
    return fd;
  }

  db::testing::TempDir dir_;
  GatewayPorts ports_;
  std::unique_ptr<ProgramProcess> gateway_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> attackers_;
  std::vector<int> held_;
};

TEST_F(HostileLoad, RestAndRedisAnswerNormalCalls) {
  std::string token;
  {
    const int fd = connect_loopback(ports_.rest);
    std::string pending;
    ASSERT_TRUE(send_all(fd, login_request("pw")));
    const HttpAnswer login = read_answer(fd, pending);
    ::close(fd);
    ASSERT_EQ(login.status, 200) << login.body;
    token = login.body.substr(10, login.body.size() - 12);  // {"token":"..."}
  }

  std::atomic<int> locked_out{0};
  struct Attack {
    const char* name;
    std::function<void()> start;
  };
  const Attack attacks[] = {
      {"8 REST clients sending a request head a byte at a time",
       [&] {
         for (int i = 0; i < 8; ++i) {
           attack([&] {
             // Each byte comes long before any wait for one byte times out: only a bound on
             // the whole head ends such a client.
             const int fd = connect_loopback(ports_.rest);
             bool sending = send_all(fd, "GET /api/v1/metrics/raw HTTP/1.1\r\nX-Pad: ");
             while (sending && !stop_) {
               std::this_thread::sleep_for(100ms);  // the attack's pace, not a wait for the server
               sending = send_all(fd, "a");
             }
             ::close(fd);
           });
         }
       }},
      {"16 clients sending wrong passwords without pause",
       [&] {
         for (int i = 0; i < 16; ++i) {
           attack([&] {
             const int fd = connect_loopback(ports_.rest);
             std::string pending;
             while (!stop_ && send_all(fd, login_request("wrong"))) {
               const HttpAnswer answer = read_answer(fd, pending);
               if (answer.status == 429) ++locked_out;
               if (answer.status == 0) break;
             }
             ::close(fd);
           });
         }
       }},
      {"idle Redis connections past the cap",
       [&] {
         for (int i = 0; i < kRedisMaxClients; ++i) hold(ports_.redis);
         const int fd = connect_loopback(ports_.redis);
         EXPECT_EQ(receive_until(fd), "-ERR max number of clients reached\r\n");
         ::close(fd);
       }},
      {"3 Redis clients sending 400 MB bulk strings before AUTH",
       [&] {
         for (int i = 0; i < 3; ++i) {
           attack([&] {
             const int fd = connect_loopback(ports_.redis);
             const std::string chunk(1 << 20, 'x');
             bool sending = send_all(fd, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$419430400\r\n");
             for (int mib = 0; sending && mib < 400 && !stop_; ++mib) sending = send_all(fd, chunk);
             ::close(fd);
           });
         }
       }},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    a.start();
  }

  // Pipelined requests: both answered, on a connection that stays open.
  {
    const int fd = connect_loopback(ports_.rest);
    std::string pending;
    ASSERT_TRUE(send_all(fd, status_request(token) + status_request(token)));
    EXPECT_EQ(read_answer(fd, pending).status, 200);
    EXPECT_EQ(read_answer(fd, pending).status, 200);
    ::close(fd);
  }

  // A normal call on each interface.
  const auto rest_start = std::chrono::steady_clock::now();
  {
    const int fd = connect_loopback(ports_.rest);
    std::string pending;
    ASSERT_TRUE(send_all(fd, status_request(token)));
    const HttpAnswer status = read_answer(fd, pending);
    ::close(fd);
    EXPECT_EQ(status.status, 200) << status.body;
  }
  const auto rest_took = std::chrono::steady_clock::now() - rest_start;
  // The idle Redis connections go after the idle timeout; until then the port refuses more.
  std::string redis_reply;
  ASSERT_TRUE(eventually([&] {
    const int fd = connect_loopback(ports_.redis);
    (void)send_all(fd, fmt::format("AUTH {}\r\nPING\r\n", token));
    redis_reply = receive_until(fd, "+PONG\r\n");
    ::close(fd);
    return redis_reply == "+OK\r\n+PONG\r\n";
  })) << redis_reply;

  EXPECT_TRUE(eventually([&] { return locked_out > 0; })) << "the wrong passwords never locked their address out";
  const std::size_t peak = peak_memory(gateway_->pid());
  EXPECT_LT(peak, kPeakMemoryBound);
  std::cout << fmt::format("status call under load: {} ms; gateway peak memory: {} MiB\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(rest_took).count(), peak >> 20);
  EXPECT_TRUE(gateway_->running()) << gateway_->log();
}

}  // namespace
}  // namespace zududor::e2e
