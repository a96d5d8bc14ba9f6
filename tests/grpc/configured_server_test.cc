// configured_server: composing services, binding, and refusing what it does not serve.
#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include "common/free_port.h"
#include "common/loopback_client.h"
#include "grpc_test_support.h"

namespace zududor::network::grpc_service {
namespace {

TEST(ConfiguredServer, APathIsServedOnce) {
  auto raft = std::make_shared<testing::FakeRaft>();
  RaftServiceServer first(raft);
  RaftServiceServer again(raft);
  MetadataRaftServiceServer other(raft);
  auto server = configured_server();
  ASSERT_TRUE(server.add_service(first).has_value());
  auto refused = server.add_service(again);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "path /zududor.RaftService/RequestVote is already served");
  EXPECT_TRUE(server.add_service(other).has_value());
}

TEST(ConfiguredServer, ReportsAnAddressItCannotBind) {
  auto server = configured_server();
  auto started = server.start("256.0.0.1:1");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "cannot serve on 256.0.0.1:1");
}

// Abseil's lock-order tracking, on in some builds of the library, would make every gRPC lock
// pass through one global graph; a process that made a server has it off. With it on, taking
// two mutexes in both orders aborts the process.
TEST(ConfiguredServer, AbseilLockOrderIsNotTracked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto server = configured_server();
        absl::Mutex first;
        absl::Mutex second;
        {
          absl::MutexLock a(&first);
          absl::MutexLock b(&second);
        }
        {
          absl::MutexLock b(&second);
          absl::MutexLock a(&first);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A port is served by one server only: a second one (another program configured with the
// same port) fails to start instead of sharing the connections.
TEST(ConfiguredServer, APortIsNotShared) {
  auto first = configured_server().start("127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = configured_server().start(address);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "cannot serve on " + address);
}

// A server with several addresses binds all of them or none: when one is taken, the start
// fails naming it, and the addresses bound before it are free again.
TEST(ConfiguredServer, BindsEveryAddressOrNone) {
  auto taken = configured_server().start("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value()) << taken.error();
  const std::string held = "127.0.0.1:" + std::to_string((*taken)->port());
  const std::string first = "127.0.0.1:" + std::to_string(test_support::free_port());
  const std::vector<std::string> addresses{first, held};
  auto refused = configured_server().start(addresses);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot serve on " + held);
  auto again = configured_server().start(first);
  EXPECT_TRUE(again.has_value()) << again.error();
}

// The server speaks HTTP/2 only: an HTTP/1.1 request gets no HTTP/1.1 answer.
TEST(ConfiguredServer, Http1IsNotServed) {
  auto fake = std::make_shared<testing::FakeDataPlane>();
  ZududOrServer service(fake, MessageLimits::unlimited());
  auto server = testing::start_server({&service});
  const int fd = test_support::connect_loopback(server.port);
  ASSERT_GE(fd, 0);
  const std::string request = "POST /zududor.ZududOr/Ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(test_support::send_all(fd, request));
  const std::string answer = test_support::receive_until(fd);
  ::close(fd);
  EXPECT_FALSE(answer.starts_with("HTTP/1")) << answer;
  EXPECT_EQ(fake->log.size(), 0u);
}

}  // namespace
}  // namespace zududor::network::grpc_service
