// channel_pool and configured_endpoint against a real server: four connections that really
// are four, lazy connection and reconnection, addresses that cannot work, and TLS for https.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "grpc_test_support.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/zududor_client.h"
#include "common/free_port.h"

namespace zududor::network::grpc_service {
namespace {

using zududor::test_support::free_port;

// Established TCP connections whose local end is `port` on this machine: the connections a
// server on that port has accepted. gRPC may accept IPv4 connections on a dual-stack socket,
// so both tables count.
int accepted_connections(int port) {
  int count = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const int local_port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (local_port == port && state == "01") ++count;
    }
  }
  return count;
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<testing::FakeDataPlane>();
    service_ = std::make_unique<ZududOrServer>(fake_, MessageLimits::unlimited());
  }

  ZududOrClient pooled_client(const std::string& address) {
    auto pool = channel_pool(address);
    EXPECT_TRUE(pool.has_value()) << pool.error();
    pool_ = *pool;
    return ZududOrClient(pool_, MessageLimits::unlimited());
  }

  std::shared_ptr<testing::FakeDataPlane> fake_;
  std::unique_ptr<ZududOrServer> service_;
  std::shared_ptr<ChannelPool> pool_;
};

TEST_F(Pool, OneCallOpensFourConnections) {
  auto server = testing::start_server({service_.get()});
  ZududOrClient client = pooled_client(server.address());
  EXPECT_EQ(accepted_connections(server.port), 0);  // nothing connects before the first call
  ASSERT_TRUE(client.ping({}).has_value());
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& channel : pool_->channels()) {
      if (channel->GetState(false) != GRPC_CHANNEL_READY) return false;
    }
    return true;
  }));
  // A connection still being set up (or torn down after a slow first attempt on a loaded
  // machine) settles; four remain.
  EXPECT_TRUE(testing::eventually([&] { return accepted_connections(server.port) == 4; }))
      << accepted_connections(server.port);
  // Further calls reuse them.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.ping({}).has_value());
  EXPECT_TRUE(testing::eventually([&] { return accepted_connections(server.port) == 4; }))
      << accepted_connections(server.port);
}

TEST_F(Pool, CallsRunSideBySide) {
  constexpr int kCalls = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<bool> armed{false};
  fake_->hook = [&](std::string_view, CallContext&, const google::protobuf::Message&,
                    google::protobuf::Message&) -> std::optional<grpc::Status> {
    if (!armed.load()) return std::nullopt;
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Every call waits for all the others: one that waited for another to finish would stall.
    if (!cv.wait_for(lock, testing::kPatience, [&] { return arrived == kCalls; })) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "calls were serialised");
    }
    return std::nullopt;
  };
  auto server = testing::start_server({service_.get()});
  ZududOrClient client = pooled_client(server.address());
  // Every connection is up first: a connection attempt that fails on a loaded machine would
  // fail its call at once and leave the others waiting for it.
  ASSERT_TRUE(testing::eventually([&] {
    if (!client.ping({}).has_value()) return false;
    for (const auto& channel : pool_->channels()) {
      if (channel->GetState(true) != GRPC_CHANNEL_READY) return false;
    }
    return true;
  }));
  armed = true;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([copy = client, &ok] {
      if (copy.ping({}).has_value()) ++ok;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ok.load(), kCalls);
}

TEST_F(Pool, ConnectsLazilyAndReconnectsWithoutANewPool) {
  const int port = free_port();
  ZududOrClient client = pooled_client("http://127.0.0.1:" + std::to_string(port));
  auto refused = client.ping({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAVAILABLE);

  auto server = testing::start_server({service_.get()}, port);
  ASSERT_EQ(server.port, port);
  EXPECT_TRUE(testing::eventually([&] { return client.ping({}).has_value(); }));
}

TEST_F(Pool, AddressesThatCannotWork) {
  EXPECT_EQ(channel_pool("").error(), "empty string");
  EXPECT_EQ(channel_pool("http://local host:1").error(), "invalid uri character");
  EXPECT_EQ(configured_endpoint("http://host:1:2").error(), "invalid authority");

  // Host and port alone parse as an authority: the pool exists, its calls cannot.
  auto server = testing::start_server({service_.get()});
  ZududOrClient client = pooled_client(server.target());
  auto result = client.ping({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(result.error().error_message(), "invalid URL, scheme is missing");
  EXPECT_EQ(fake_->log.size(), 0u);
}

// An https address is reached over TLS, never over plaintext: a plaintext server is not
// reachable through it.
TEST_F(Pool, HttpsNeverFallsBackToPlaintext) {
  auto server = testing::start_server({service_.get()});
  ZududOrClient client = pooled_client("https://127.0.0.1:" + std::to_string(server.port));
  auto result = client.ping({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(fake_->log.size(), 0u);

  auto endpoint = configured_endpoint("https://127.0.0.1:" + std::to_string(server.port));
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_TRUE(endpoint->uses_tls());
  EXPECT_FALSE(configured_endpoint(server.address())->uses_tls());
}

}  // namespace
}  // namespace zududor::network::grpc_service
