#include "network/redis_service/redis_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/descriptor_shortage.h"
#include "common/loopback_client.h"
#include "network/redis_service/expiry.h"
#include "network/redis_service/resp.h"
#include "redis/memory_kv_ops.h"
#include "redis/socket_client.h"

namespace zududor::network::redis_service::testing {
namespace {

using namespace std::string_literals;

std::string array(std::initializer_list<std::string_view> args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto arg : args) out += resp_bulk(arg);
  return out;
}

// Holds operations on one key until released.
class KeyGate {
 public:
  explicit KeyGate(std::string key) : key_(std::move(key)) {}
  void pass(std::string_view key) {
    if (key != key_) return;
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_for_waiter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// The in-memory model with a form of write_batch_and_get_many that starts without blocking, as
// the gateway's does: started batches run on two threads of its own, except those whose first
// key begins with "now", which are answered on the calling thread before the start returns.
class StartedKvOps final : public service::KvOps {
 public:
  explicit StartedKvOps(std::shared_ptr<MemoryKvOps> memory) : memory_(std::move(memory)) {
    for (auto& thread : threads_) {
      thread = std::jthread([this](std::stop_token stop) {
        for (;;) {
          std::unique_lock lock(mu_);
          if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
          auto job = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          job();
        }
      });
    }
  }

  bool starts_without_blocking() const override { return true; }
  void start_write_batch_and_get_many(std::vector<service::KvWrite> writes, std::vector<service::KvKey> keys,
                                      service::KvBatchDone done) override {
    const bool now = (!writes.empty() && writes.front().key.starts_with("now")) ||
                     (!keys.empty() && keys.front().key.starts_with("now"));
    std::move_only_function<void()> job = [this, writes = std::move(writes), keys = std::move(keys),
                                           done = std::move(done)]() mutable {
      done(memory_->write_batch_and_get_many(std::move(writes), std::move(keys)));
    };
    if (now) return job();
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    cv_.notify_one();
  }

  service::KvResult<void> put(std::uint32_t cf, std::string key, std::string value) override {
    return memory_->put(cf, std::move(key), std::move(value));
  }
  service::KvResult<void> put_with_ttl(std::uint32_t cf, std::string key, std::string value, std::uint64_t ttl) override {
    return memory_->put_with_ttl(cf, std::move(key), std::move(value), ttl);
  }
  service::KvResult<std::optional<std::string>> get(std::uint32_t cf, std::string key) override {
    return memory_->get(cf, std::move(key));
  }
  std::vector<service::KvResult<std::optional<std::string>>> get_many(std::vector<service::KvKey> keys) override {
    return memory_->get_many(std::move(keys));
  }
  std::vector<service::KvResult<void>> write_batch(std::vector<service::KvWrite> writes) override {
    return memory_->write_batch(std::move(writes));
  }
  service::KvResult<void> delete_(std::uint32_t cf, std::string key) override {
    return memory_->delete_(cf, std::move(key));
  }
  service::KvResult<void> merge(std::uint32_t cf, std::string key, std::string operand) override {
    return memory_->merge(cf, std::move(key), std::move(operand));
  }
  service::KvResult<service::KvScanPage> scan(std::uint32_t cf, std::string prefix, std::string cursor,
                                              std::uint64_t limit) override {
    return memory_->scan(cf, std::move(prefix), std::move(cursor), limit);
  }
  service::KvResult<std::uint32_t> delete_by_prefix(std::uint32_t cf, std::string prefix) override {
    return memory_->delete_by_prefix(cf, std::move(prefix));
  }

 private:
  std::shared_ptr<MemoryKvOps> memory_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::jthread threads_[2];  // last: stopped and joined before the queue goes
};

class RedisServerTest : public ::testing::Test {
 protected:
  void start(RedisServerOptions options = {}, std::shared_ptr<service::KvOps> kv = nullptr) {
    server_ = std::make_unique<RedisServer>(kv ? kv : kv_, std::move(options));
    auto port = server_->start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  std::shared_ptr<MemoryKvOps> kv_ = std::make_shared<MemoryKvOps>();
  std::unique_ptr<RedisServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RedisServerTest, PipelinedCommandsAreAnsweredInOrder) {
  start();
  SocketClient client(port_);
  std::string request, expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "k" + std::to_string(i % 50);
    const std::string value = "v" + std::to_string(i);
    request += array({"SET", key, value}) + "GET " + key + "\r\n";
    expected += "+OK\r\n" + resp_bulk(value);
    if (i % 100 == 0) {
      request += "\r\n  \r\n*x\r\nPING\r\n";  // blank lines get nothing; errors keep the connection
      expected += "-ERR protocol error: bad array count 'x'\r\n+PONG\r\n";
    }
  }
  client.send(request);
  EXPECT_EQ(client.read(expected.size()), expected);
  // A large value split over many reads.
  const std::string big(3 << 20, 'z');
  client.send(array({"SET", "big", big}) + array({"STRLEN", "big"}) + "GET big\r\n");
  EXPECT_EQ(client.read(15), "+OK\r\n:3145728\r\n");
  const std::string echoed = client.read(big.size() + 12);
  EXPECT_TRUE(echoed == resp_bulk(big)) << "got " << echoed.size() << " bytes";
}

TEST_F(RedisServerTest, QuitAnswersThenCloses) {
  start();
  SocketClient client(port_);
  client.send("PING\r\nQUIT\r\nSET after quit\r\n");
  bool closed = false;
  EXPECT_EQ(client.read_to_close(&closed), "+PONG\r\n+OK\r\n");
  EXPECT_TRUE(closed);
  EXPECT_EQ(kv_->size(kValueCf), 0u);
}

TEST_F(RedisServerTest, OversizedFramesGetAnErrorAndTheConnectionCloses) {
  start();
  const std::pair<std::string, std::string> cases[] = {
      {"*2000000\r\n", "-ERR protocol error: invalid multibulk length\r\n"},
      {"*1\r\n$600000000\r\n", "-ERR protocol error: invalid bulk length\r\n"},
      // One byte past the line limit: the server has read every byte when it refuses, so
      // its close sends no reset that could overtake the reply.
      {std::string(64 * 1024 + 1, 'a'), "-ERR protocol error: too big inline request\r\n"},
  };
  for (const auto& [frame, reply] : cases) {
    SocketClient client(port_);
    client.send("PING\r\n" + frame);
    bool closed = false;
    EXPECT_EQ(client.read_to_close(&closed), "+PONG\r\n" + reply);
    EXPECT_TRUE(closed);
  }
  // A line that is not UTF-8 closes without a reply.
  SocketClient client(port_);
  client.send("\xff\xfe\r\nPING\r\n");
  EXPECT_TRUE(client.closed_by_peer());
  // The server goes on serving.
  SocketClient next(port_);
  next.send("PING\r\n");
  EXPECT_EQ(next.read(7), "+PONG\r\n");
}

TEST_F(RedisServerTest, ClusterCallsDoNotHoldTheIoThread) {
  KeyGate gate("slow");
  kv_->set_gate([&](std::string_view, std::uint32_t, std::string_view key) { gate.pass(key); });
  RedisServerOptions options;
  options.io_threads = 1;
  start(std::move(options));

  SocketClient blocked(port_);
  blocked.send("GET slow\r\nPING\r\n");
  gate.wait_for_waiter();
  // With the only I/O thread free, other connections are served, cluster commands included.
  SocketClient other(port_);
  other.send("SET a 1\r\nGET a\r\nPING\r\n");
  EXPECT_EQ(other.read(5 + 7 + 7), "+OK\r\n$1\r\n1\r\n+PONG\r\n");
  // The blocked connection's commands keep their order: nothing before the GET's reply.
  gate.open();
  EXPECT_EQ(blocked.read(5 + 7), "$-1\r\n+PONG\r\n");
}

TEST_F(RedisServerTest, ConnectionsRunConcurrentlyWithoutCrossTalk) {
  start();
  constexpr int kClients = 16;
  constexpr int kCommands = 300;
  std::vector<std::future<std::string>> results;
  for (int c = 0; c < kClients; ++c) {
    results.push_back(std::async(std::launch::async, [this, c]() -> std::string {
      SocketClient client(port_);
      for (int i = 0; i < kCommands; ++i) {
        const std::string key = fmt::format("c{}:{}", c, i % 7);
        const std::string value = fmt::format("{}-{}", c, i);
        client.send(array({"SET", key, value}) + array({"GET", key}));
        const std::string expected = "+OK\r\n" + resp_bulk(value);
        const std::string got = client.read(expected.size());
        if (got != expected) return fmt::format("client {} command {}: got {}", c, i, got);
      }
      return {};
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "");
}

// Over a KvOps whose batches start without blocking and answer on threads of their own (as the
// gateway's do), runs of plain SETs and GETs from many connections are answered in each
// connection's order, beside other commands; a write refused for one key fails that SET alone,
// and a run answered before its start returned resumes its connection as well.
TEST_F(RedisServerTest, StartedClusterCallsAnswerEachConnectionInOrder) {
  kv_->set_fault([](std::string_view op, std::uint32_t cf, std::string_view key) -> std::optional<std::string> {
    if (op == "put" && cf == kValueCf && key.starts_with("bad")) return std::string("shard unavailable");
    return std::nullopt;
  });
  start({}, std::make_shared<StartedKvOps>(kv_));
  constexpr int kClients = 8;
  constexpr int kRounds = 60;
  std::vector<std::future<std::string>> results;
  for (int c = 0; c < kClients; ++c) {
    results.push_back(std::async(std::launch::async, [this, c]() -> std::string {
      SocketClient client(port_);
      const std::string a = fmt::format("c{}:a", c), b = fmt::format("c{}:b", c), bad = fmt::format("bad{}", c);
      const std::string now = fmt::format("now{}", c);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = std::to_string(i);
        // Each batch on its own: a run of plain SETs, one of plain GETs, a SET answered at
        // once, and a mixed batch.
        const std::vector<std::pair<std::string, std::string>> steps = {
            {array({"SET", a, value}) + array({"SET", bad, value}) + array({"SET", b, value + "b"}),
             "+OK\r\n" + resp_error("shard unavailable") + "+OK\r\n"},
            {array({"GET", a}) + array({"GET", b}) + array({"GET", bad}),
             resp_bulk(value) + resp_bulk(value + "b") + std::string(kNullBulk)},
            {array({"SET", now, value}), "+OK\r\n"},
            {array({"GET", now}) + "PING\r\n" + array({"SET", a, "x"}) + array({"GET", a}),
             resp_bulk(value) + "+PONG\r\n+OK\r\n" + resp_bulk("x")},
        };
        for (const auto& [request, expected] : steps) {
          client.send(request);
          const std::string got = client.read(expected.size());
          if (got != expected) return fmt::format("client {} round {}: got {:?}, expected {:?}", c, i, got, expected);
        }
      }
      return {};
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "");
}

TEST_F(RedisServerTest, TokenRequiredWhenACheckerIsSet) {
  RedisServerOptions options;
  options.token_checker = [](std::string_view token) -> service::KvResult<void> {
    if (token == "t0ken") return {};
    return std::unexpected(std::string("invalid JWT: ExpiredSignature"));
  };
  start(std::move(options));
  SocketClient client(port_);
  client.send("GET k\r\nPING\r\nAUTH nope\r\nAUTH t0ken\r\nSET k v\r\nGET k\r\n");
  const std::string expected =
      "-NOAUTH Authentication required.\r\n+PONG\r\n-WRONGPASS invalid JWT: ExpiredSignature\r\n+OK\r\n+OK\r\n$1\r\nv\r\n";
  EXPECT_EQ(client.read(expected.size()), expected);
  // Authentication belongs to the connection.
  SocketClient second(port_);
  second.send("GET k\r\n");
  EXPECT_EQ(second.read(34), "-NOAUTH Authentication required.\r\n");
}

// Before AUTH a client can send small commands only, and is closed when it announces more; the
// command after a successful AUTH, even in the same write, may be as large as any.
TEST_F(RedisServerTest, UnauthenticatedRequestsAreHeldSmall) {
  RedisServerOptions options;
  options.token_checker = [](std::string_view token) -> service::KvResult<void> {
    if (token == "t0ken") return {};
    return std::unexpected(std::string("invalid JWT: InvalidSignature"));
  };
  start(std::move(options));
  // Each request ends where it is refused, so the server has read all of it when it closes.
  const std::string announced_value = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$16385\r\n";
  const std::pair<std::string, std::string> refused[] = {
      {announced_value, "-ERR protocol error: unauthenticated bulk length\r\n"},
      {"*11\r\n", "-ERR protocol error: unauthenticated multibulk length\r\n"},
      // A refused token leaves the connection unauthenticated.
      {"AUTH nope\r\n" + announced_value,
       "-WRONGPASS invalid JWT: InvalidSignature\r\n-ERR protocol error: unauthenticated bulk length\r\n"},
  };
  for (const auto& [request, reply] : refused) {
    SocketClient client(port_);
    client.send(request);
    bool closed = false;
    EXPECT_EQ(client.read_to_close(&closed), reply);
    EXPECT_TRUE(closed);
  }
  SocketClient client(port_);
  const std::string big(1 << 20, 'v');
  client.send("AUTH t0ken\r\n" + array({"SET", "k", big}) + array({"STRLEN", "k"}));
  EXPECT_EQ(client.read(5 + 5 + 10), "+OK\r\n+OK\r\n:1048576\r\n");
}

TEST_F(RedisServerTest, ConnectionsPastMaxClientsAreRefused) {
  RedisServerOptions options;
  options.max_clients = 2;
  start(std::move(options));
  auto first = std::make_unique<SocketClient>(port_);
  SocketClient second(port_);
  for (SocketClient* client : {first.get(), &second}) {
    client->send("PING\r\n");
    ASSERT_EQ(client->read(7), "+PONG\r\n");
  }
  SocketClient third(port_);
  bool closed = false;
  EXPECT_EQ(third.read_to_close(&closed), "-ERR max number of clients reached\r\n");
  EXPECT_TRUE(closed);
  // A closed connection makes room (once the server has seen it close).
  first.reset();
  for (;;) {
    SocketClient next(port_);
    next.send("PING\r\n");
    const std::string reply = next.read(7);
    if (reply == "+PONG\r\n") break;
    // Refused still (the PING may then meet a closed socket, and the reply a reset).
    ASSERT_TRUE(reply.empty() || reply == "-ERR ma") << reply;
  }
}

TEST_F(RedisServerTest, IdleConnectionsAreClosedButNotWhileACommandRuns) {
  KeyGate gate("slow");
  kv_->set_gate([&](std::string_view, std::uint32_t, std::string_view key) { gate.pass(key); });
  RedisServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(20);
  start(std::move(options));
  SocketClient busy(port_);
  busy.send("GET slow\r\n");
  gate.wait_for_waiter();
  SocketClient idle(port_);
  idle.send("PING\r\n");
  ASSERT_EQ(idle.read(7), "+PONG\r\n");
  EXPECT_TRUE(idle.closed_by_peer());
  // The sweep that closed the idle connection passed the busy one, quiet for longer, by.
  gate.open();
  EXPECT_EQ(busy.read(5), "$-1\r\n");
}

TEST_F(RedisServerTest, AcceptsAgainAfterRunningOutOfDescriptors) {
  test_support::StderrPipe log;
  start();
  // The client's socket is made before the shortage and connects during it, so the server's
  // accept finds no descriptor for it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  {
    test_support::DescriptorShortage shortage;
    ASSERT_TRUE(test_support::connect_socket_to_loopback(fd, port_));
    // The second failure comes from the retry, which would hand the connection to the next
    // I/O thread: the loop must survive a shortage whatever thread it is serving.
    ASSERT_TRUE(log.wait_for("Redis accept error: Too many open files", 2));
  }
  ASSERT_EQ(::send(fd, "PING\r\n", 6, MSG_NOSIGNAL), 6);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, SocketClient::kDeadlineMs), 1);
  char reply[8] = {};
  EXPECT_EQ(::recv(fd, reply, 7, MSG_WAITALL), 7);
  EXPECT_STREQ(reply, "+PONG\r\n");
  ::close(fd);
}

TEST_F(RedisServerTest, StopClosesConnectionsAndWaitsForRunningCommands) {
  KeyGate gate("slow");
  kv_->set_gate([&](std::string_view, std::uint32_t, std::string_view key) { gate.pass(key); });
  start();
  SocketClient idle(port_);
  idle.send("PING\r\n");
  ASSERT_EQ(idle.read(7), "+PONG\r\n");
  SocketClient busy(port_);
  busy.send("GET slow\r\n");
  gate.wait_for_waiter();
  std::thread stopper([&] { server_->stop(); });
  EXPECT_TRUE(idle.closed_by_peer());
  gate.open();
  stopper.join();
  bool closed = false;
  busy.read_to_close(&closed);
  EXPECT_TRUE(closed);
}

TEST_F(RedisServerTest, StartFailures) {
  start();
  RedisServer second(kv_);
  auto taken = second.start("127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::error_code(EADDRINUSE, std::system_category()).message());
  RedisServer third(kv_);
  EXPECT_FALSE(third.start("no-such-host.invalid:6379"));
  RedisServer fourth(kv_);
  auto v6 = fourth.start("[::1]:0");
  if (v6) {  // only where the machine has IPv6 loopback
    EXPECT_GT(*v6, 0);
  }
}

}  // namespace
}  // namespace zududor::network::redis_service::testing
