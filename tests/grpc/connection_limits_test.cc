// What a configured server bounds for its peers: running out of descriptors, the connection
// cap, idle connections, request sizes, the receive budget and clients that keep resetting
// their calls. Raw loopback sockets play the clients no gRPC library would be.
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/descriptor_shortage.h"
#include "common/http2_client.h"
#include "common/loopback_client.h"
#include "common/scoped_env.h"
#include "grpc_test_support.h"
#include "util/file_limit.h"

namespace zududor::network::grpc_service {
namespace {

using namespace std::chrono_literals;
using testing::fresh_channel;
using testing::unary_status;

constexpr const char* kPing = "/zududor.ZududOr/Ping";

// A raw connection that the server took: it sends its HTTP/2 SETTINGS unasked.
bool served(int fd) {
  char header[9];
  return ::recv(fd, header, sizeof(header), MSG_WAITALL) == static_cast<ssize_t>(sizeof(header)) && header[3] == 0x4;
}

// Whether the server takes one more connection now.
bool takes_a_connection(const testing::TestServer& server) {
  const int fd = test_support::connect_loopback(server.port);
  const bool taken = served(fd);
  ::close(fd);
  return taken;
}

// Whether a fresh client gets an answer to Ping within a second.
bool answers(const testing::TestServer& server) {
  return unary_status(fresh_channel(server.target()), kPing, "", 1s).ok();
}

ServerLimits limits_with(std::size_t max_connections, std::chrono::milliseconds idle = 0ms) {
  ServerLimits limits;
  limits.max_connections = max_connections;
  limits.idle_timeout = idle;
  return limits;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<testing::FakeDataPlane> fake = std::make_shared<testing::FakeDataPlane>();
  ZududOrServer service{fake, MessageLimits::unlimited()};
};

using ConnectionLimits = Fixture;

// gRPC 1.51's own listener stops for good at its first accept() without a free descriptor.
TEST_F(ConnectionLimits, AcceptingResumesOnceDescriptorsAreFree) {
  test_support::StderrPipe log;
  auto server = testing::start_server({&service});
  // Made before the shortage, connected during it: the server's accept finds no descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval patience{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  {
    test_support::DescriptorShortage shortage;
    ASSERT_TRUE(test_support::connect_socket_to_loopback(fd, server.port));
    ASSERT_TRUE(log.wait_for("Too many open files"));  // gRPC's own listener says so too, then stops
  }
  EXPECT_TRUE(served(fd));
  ::close(fd);
  EXPECT_TRUE(answers(server));
}

TEST_F(ConnectionLimits, ConnectionsPastTheCapAreClosedAtOnce) {
  auto server = testing::start_server({&service}, 0, limits_with(2));
  const int first = test_support::connect_loopback(server.port);
  const int second = test_support::connect_loopback(server.port);
  ASSERT_TRUE(served(first));
  ASSERT_TRUE(served(second));

  const int refused = test_support::connect_loopback(server.port);
  EXPECT_EQ(test_support::receive_until(refused), "") << "closed before any HTTP/2";
  ::close(refused);
  const grpc::Status status = unary_status(fresh_channel(server.target()), kPing, "", 60s);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();

  // A client that leaves frees its place once gRPC has closed the connection.
  ::close(first);
  EXPECT_TRUE(testing::eventually([&] { return takes_a_connection(server); }));
  ::close(second);
}

// Idle means no call in progress: a connection without calls is closed after the idle time
// and frees its place under the cap, while one that carries a long call stays.
TEST_F(ConnectionLimits, IdleConnectionsAreClosedAndFreeTheirPlace) {
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  fake->subscribe_script = [gone](CallContext&, ServerWriter<AgentWriteEventProto>& events) {
    events.open();
    gone.wait();
    AgentWriteEventProto event;
    event.set_key("after the idle time");
    events.write(event);
    return grpc::Status::OK;
  };
  auto server = testing::start_server({&service}, 0, limits_with(2, 200ms));
  testing::RawOutcome stream;
  std::thread watcher([&] {
    stream = testing::raw_call(server.target(), "/zududor.ZududOr/AgentSubscribeWrites", {""});
  });
  ASSERT_TRUE(testing::eventually([&] { return fake->log.size() == 1; }));

  // Opened after the stream's connection last went without a call: once it is closed for
  // idleness, the stream's connection would have been too, had its call not counted.
  const int idle = test_support::connect_loopback(server.port);
  ASSERT_TRUE(test_support::send_all(idle, test_support::http2::preface()));
  const auto ending = test_support::http2::read_until_closed(idle);
  EXPECT_TRUE(ending.closed);
  ASSERT_FALSE(ending.frames.empty());
  EXPECT_EQ(ending.frames.back(), test_support::http2::kGoaway) << "closed for idleness, not by keep-alive";
  ::close(idle);
  // gRPC closes its descriptor a moment after the client sees the connection end.
  EXPECT_TRUE(testing::eventually([&] { return takes_a_connection(server); }))
      << "the idle connection's place is free again";

  go.set_value();
  watcher.join();
  EXPECT_TRUE(stream.status.ok()) << stream.status.error_message();
  ASSERT_EQ(stream.messages.size(), 1u);
}

TEST_F(ConnectionLimits, AConnectionThatKeepsResettingCallsIsClosed) {
  auto server = testing::start_server({&service});
  for (const char* path : {kPing, "/no.Such/Method"}) {
    const int fd = test_support::connect_loopback(server.port);
    ASSERT_TRUE(test_support::send_all(
        fd, test_support::http2::preface() +
                test_support::http2::open_and_reset(ConnectionTable::kMaxResetsPerWindow + 100, path)));
    EXPECT_TRUE(test_support::http2::read_until_closed(fd).closed) << path;
    ::close(fd);
  }
  EXPECT_TRUE(answers(server));
}

using RequestLimits = Fixture;

// Routes that set no limit of their own are held to the server's request limit; the others
// keep theirs.
TEST_F(RequestLimits, UnboundedRoutesAreHeldToTheServerLimit) {
  auto raft = std::make_shared<testing::FakeRaft>();
  RaftServiceServer raft_service(raft);
  ServerLimits limits;
  limits.max_request_bytes = 1 << 20;
  auto server = testing::start_server({&service, &raft_service}, 0, limits);
  struct Case {
    const char* path;
    std::size_t size;
    grpc::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/zududor.ZududOr/Put", 1 << 20, grpc::StatusCode::OK, ""},
           {"/zududor.ZududOr/Put", (1 << 20) + 1, grpc::StatusCode::OUT_OF_RANGE,
            "Error, decoded message length too large: found 1048577 bytes, the limit is: 1048576 bytes"},
           {"/zududor.RaftService/AppendEntries", 2 << 20, grpc::StatusCode::OK, ""},
       }) {
    const auto outcome = testing::raw_call(server.target(), c.path, {testing::padding_message(c.size)});
    EXPECT_EQ(outcome.status.error_code(), c.code) << c.path << " " << c.size;
    EXPECT_EQ(outcome.status.error_message(), c.message) << c.path << " " << c.size;
  }
}

// gRPC 1.51 holds a whole message before any size check; the receive budget bounds what it
// holds, over all connections.
TEST_F(RequestLimits, AMessagePastTheReceiveBudgetIsReset) {
  ServerLimits limits;
  limits.receive_buffer_bytes = 8 << 20;
  limits.max_request_bytes = 64 << 20;
  auto server = testing::start_server({&service}, 0, limits);
  const auto put = [&](std::size_t size) {
    return testing::raw_call(server.target(), "/zududor.ZududOr/Put", {testing::padding_message(size)});
  };
  EXPECT_TRUE(put(1 << 20).status.ok());
  const auto outcome = put(32 << 20);
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << outcome.status.error_message();
  EXPECT_EQ(fake->log.size(), 1u);
}

struct LimitEnv : test_support::ScopedEnv {
  explicit LimitEnv(const std::map<std::string, std::string>& values)
      : ScopedEnv({"ZUDUDOR_GRPC_MAX_CONNECTIONS", "ZUDUDOR_GRPC_IDLE_TIMEOUT", "ZUDUDOR_GRPC_MAX_REQUEST_BYTES",
                   "ZUDUDOR_GRPC_BUFFER_BYTES"},
                  values) {}
};

TEST(ServerLimitSettings, ReadFromTheEnvironment) {
  {
    LimitEnv env({});
    auto limits = ServerLimits::from_env();
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_EQ(limits->max_connections, std::clamp<std::uint64_t>(util::open_file_limit() / 4, 1, 10'000));
    EXPECT_EQ(limits->idle_timeout, 600s);
    EXPECT_EQ(limits->max_request_bytes, 80u << 20);
    EXPECT_EQ(limits->receive_buffer_bytes, 256u << 20);
    EXPECT_EQ(limits->behind_gateway().max_request_bytes, (80u << 20) + (1u << 20));
  }
  {
    LimitEnv env({{"ZUDUDOR_GRPC_MAX_CONNECTIONS", "7"}, {"ZUDUDOR_GRPC_IDLE_TIMEOUT", "0"},
                  {"ZUDUDOR_GRPC_MAX_REQUEST_BYTES", "1048576"}, {"ZUDUDOR_GRPC_BUFFER_BYTES", "67108864"}});
    auto limits = ServerLimits::from_env();
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_EQ(limits->max_connections, 7u);
    EXPECT_EQ(limits->idle_timeout, 0s);
    EXPECT_EQ(limits->max_request_bytes, 1u << 20);
    EXPECT_EQ(limits->receive_buffer_bytes, 64u << 20);
  }
  const std::map<std::map<std::string, std::string>, std::string> refusals = {
      {{{"ZUDUDOR_GRPC_MAX_CONNECTIONS", "0"}},
       R"(invalid ZUDUDOR_GRPC_MAX_CONNECTIONS: "0" is not a decimal number from 1 to 1000000)"},
      {{{"ZUDUDOR_GRPC_IDLE_TIMEOUT", "10s"}},
       R"(invalid ZUDUDOR_GRPC_IDLE_TIMEOUT: "10s" is not a decimal number from 0 to 604800)"},
      {{{"ZUDUDOR_GRPC_MAX_REQUEST_BYTES", "1000"}},
       R"(invalid ZUDUDOR_GRPC_MAX_REQUEST_BYTES: "1000" is not a decimal number from 1048576 to 4294967295)"},
      {{{"ZUDUDOR_GRPC_BUFFER_BYTES", "1MiB"}},
       R"(invalid ZUDUDOR_GRPC_BUFFER_BYTES: "1MiB" is not a decimal number from 67108864 to 1125899906842624)"},
      {{{"ZUDUDOR_GRPC_MAX_REQUEST_BYTES", "268435456"}, {"ZUDUDOR_GRPC_BUFFER_BYTES", "134217728"}},
       "invalid ZUDUDOR_GRPC_BUFFER_BYTES: 134217728 is less than ZUDUDOR_GRPC_MAX_REQUEST_BYTES (268435456)"},
  };
  for (const auto& [values, refusal] : refusals) {
    LimitEnv env(values);
    auto limits = ServerLimits::from_env();
    ASSERT_FALSE(limits.has_value()) << refusal;
    EXPECT_EQ(limits.error(), refusal);
  }
}

}  // namespace
}  // namespace zududor::network::grpc_service
