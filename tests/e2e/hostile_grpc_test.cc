// Hostile peers against the gRPC interfaces of the real programs: a catalogue, a storage node
// in shard mode and a gateway with tokens on, each started with an open-file limit of a few
// hundred so that exhaustion comes quickly. Every attack of the table runs against every gRPC
// interface; then each interface must answer a normal call from a new connection within a
// second. At the end the programs' peak memory must have stayed under a bound. An attack is
// one row of the table. The REST and Redis ports have a check of their own
// (hostile_rest_redis_test.cc).
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "common/http2_client.h"
#include "common/loopback_client.h"
#include "db/db_test_util.h"
#include "network/auth/jwt_auth.h"
#include "network/grpc_service/server_limits.h"
#include "program_env.h"
#include "program_process.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;
namespace http2 = test_support::http2;
using namespace std::chrono_literals;

constexpr int kFileLimit = 256;
constexpr const char* kSecret = "hostile-load-secret-hostile-load";
// Past every program's descriptors, with room for the backlog.
constexpr int kIdleFlood = 300;
constexpr int kSlowClients = 40;
constexpr std::size_t kMaxRequestBytes = 16 << 20;
constexpr std::size_t kReceiveBudgetBytes = 64 << 20;
// What the gateway and the node may reach at their peak: their own needs (some 30 MiB), one
// receive budget and the calls the attacks leave running down (about 95 MiB was seen).
// Without the limits the oversized message alone takes a program past twice its size, and the
// batch of empty entries past three times.
constexpr std::size_t kPeakMemoryBound = 192u << 20;
constexpr std::size_t kOversized = 192 << 20;

// Settings that make the limits show within seconds: idle connections go after 2 s, the
// connection cap stays above the open-file limit so that a flood exhausts the descriptors.
ProgramEnv limited_env(ProgramEnv env) {
  env.merge(ProgramEnv{
      {"ZUDUDOR_GRPC_MAX_CONNECTIONS", "100000"},
      {"ZUDUDOR_GRPC_IDLE_TIMEOUT", "2"},
      {"ZUDUDOR_GRPC_MAX_REQUEST_BYTES", std::to_string(kMaxRequestBytes)},
      {"ZUDUDOR_GRPC_BUFFER_BYTES", std::to_string(kReceiveBudgetBytes)}});
  return clean_env(std::move(env));
}

// `binary` run under prlimit with kFileLimit descriptors, soft and hard.
std::unique_ptr<ProgramProcess> start_limited(const fs::path& binary, ProgramEnv env,
                                              const fs::path& log, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{fmt::format("--nofile={}:{}", kFileLimit, kFileLimit), binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ProgramProcess>("/usr/bin/prlimit", limited_env(std::move(env)), log, argv);
}

bool logged(ProgramProcess& program, std::string_view line) {
  return eventually([&] { return program.log().find(line) != std::string::npos || !program.running(); }) &&
         program.running();
}

// One gRPC interface and the normal call it must answer.
struct Interface {
  std::string name;
  int port = 0;
  std::string path;
  grpc::StatusCode answer = grpc::StatusCode::OK;
};

// A unary call of `path` with `request` on a connection of its own, with a bearer token.
grpc::Status call(int port, const std::string& path, const grpc::Slice& request, const std::string& token,
                  std::chrono::milliseconds deadline) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetMaxSendMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(loopback(port), grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  context.AddMetadata("authorization", "Bearer " + token);
  grpc::Slice copy = request;
  const grpc::ByteBuffer message(&copy, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &message, &response,
                 [&](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

// Sockets an attack keeps open while the interfaces are checked.
struct Held {
  std::vector<int> sockets;
  Held() = default;
  Held(Held&&) = default;
  ~Held() {
    for (int fd : sockets) ::close(fd);
  }
};

class HostileGrpcLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = network::auth::JwtAuth(kSecret).create_token("admin", "admin").value();
    const int catalogue_port = free_port();
    const int data_port = free_port();
    const int raft_port = free_port();
    const std::string meta = "http://" + loopback(catalogue_port);
    catalogue_ = start_limited(kCartograph, {{"META_ADDR", loopback(catalogue_port)}}, dir_ / "cartograph.log");
    ASSERT_TRUE(logged(*catalogue_, "Metadata gRPC server listening on")) << catalogue_->log();
    node_ = start_limited(kShardnode,
                          {{"META_SERVER", meta},
                           {"DATA_ADDR", loopback(data_port)},
                           {"RAFT_ADDR", loopback(raft_port)}},
                          dir_ / "shardnode.log", {(dir_ / "shardnode").string()});
    ASSERT_TRUE(logged(*node_, "[ShardEngine] node registration succeeded")) << node_->log();
    const int gateway_port = free_port();
    gateway_ = start_limited(kGateway,
                             {{"GATEWAY_META", meta},
                              {"GATEWAY_ADDR", loopback(gateway_port)},
                              {"GATEWAY_MGMT_ADDR", loopback(free_port())},
                              {"GATEWAY_REDIS_ADDR", loopback(free_port())},
                              {"GATEWAY_JWT_SECRET", kSecret}},
                             dir_ / "gateway.log");
    ASSERT_TRUE(logged(*gateway_, "Gateway gRPC server listening on")) << gateway_->log();
    interfaces_ = {
        {"gateway data plane", gateway_port, "/zududor.ZududOr/Ping"},
        {"gateway agent state", gateway_port, "/zududor.AgentStateService/ListBranches"},
        {"node data plane", data_port, "/zududor.ZududOr/Ping"},
        // A group the node does not host: the Raft server's normal refusal.
        {"node Raft server", raft_port, "/zududor.RaftService/RequestVote", grpc::StatusCode::NOT_FOUND},
        {"catalogue", catalogue_port, "/zududor.Cartograph/GetShards"},
    };
    for (const Interface& interface : interfaces_) {
      ASSERT_TRUE(eventually([&] { return answers(interface); })) << interface.name << " never answered";
    }
  }

  void TearDown() override {
    for (auto* program : {&gateway_, &node_, &catalogue_}) {
      if (*program) (*program)->signal(SIGTERM);
    }
    for (auto* program : {&gateway_, &node_, &catalogue_}) {
      if (*program) {
        EXPECT_EQ((*program)->wait(60s), 0) << (*program)->log();
      }
    }
  }

  bool answers(const Interface& interface) const {
    return call(interface.port, interface.path, grpc::Slice(), token_, 1s).error_code() == interface.answer;
  }

  db::testing::TempDir dir_;
  std::string token_;
  std::unique_ptr<ProgramProcess> catalogue_;
  std::unique_ptr<ProgramProcess> node_;
  std::unique_ptr<ProgramProcess> gateway_;
  std::vector<Interface> interfaces_;
};

// Connections that never say a word, more than the program has descriptors.
Held idle_flood(const Interface& target) {
  Held held;
  for (int i = 0; i < kIdleFlood; ++i) held.sockets.push_back(test_support::connect_loopback(target.port));
  return held;
}

// Clients that start a call and send the first kibibyte of a 1 MiB message, then nothing.
Held slow_clients(const Interface& target) {
  std::string start_of_message("\0\0\x10\0\0", 5);  // uncompressed, 1 MiB announced
  start_of_message.append(1024, 'x');
  const std::string opening =
      http2::preface() + http2::call_headers(1, target.path) + http2::frame(http2::kData, 0, 1, start_of_message);
  Held held;
  for (int i = 0; i < kSlowClients; ++i) {
    const int fd = test_support::connect_loopback(target.port);
    EXPECT_TRUE(test_support::send_all(fd, opening));
    held.sockets.push_back(fd);
  }
  return held;
}

// Messages past the request limit and past the receive budget, without a token.
Held oversized_messages(const Interface& target) {
  // Any bytes will do: neither message is read to its end.
  static const std::string huge(kOversized, 'x');
  // Past the request limit of the gateway and of the node, which takes what the gateway adds.
  const grpc::Slice past_limit(huge.data(), kMaxRequestBytes + network::grpc_service::kForwardingMarginBytes + 1,
                               grpc::Slice::STATIC_SLICE);
  const grpc::Slice past_budget(huge.data(), huge.size(), grpc::Slice::STATIC_SLICE);
  const std::string put = "/zududor.ZududOr/Put";
  const grpc::Status refused = call(target.port, put, past_limit, "", 60s);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::OUT_OF_RANGE) << target.name << ": " << refused.error_message();
  const grpc::Status reset = call(target.port, put, past_budget, "", 60s);
  EXPECT_EQ(reset.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << target.name << ": " << reset.error_message();
  return {};
}

// A batch as long as the request limit allows, of empty entries: 2 bytes each on the wire and
// some 80 in memory, 640 MiB in all once decoded, were it decoded.
Held empty_entries(const Interface& target) {
  std::string entries;
  entries.reserve(kMaxRequestBytes);
  while (entries.size() < kMaxRequestBytes) entries.append("\x0a\x00", 2);
  const grpc::Slice request(entries.data(), entries.size(), grpc::Slice::STATIC_SLICE);
  const grpc::Status refused = call(target.port, "/zududor.ZududOr/BatchWrite", request, "", 60s);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << target.name << ": " << refused.error_message();
  return {};
}

// One connection that opens and cancels calls without end.
Held rapid_reset(const Interface& target) {
  const int fd = test_support::connect_loopback(target.port);
  EXPECT_TRUE(test_support::send_all(fd, http2::preface() + http2::open_and_reset(3000, target.path)));
  EXPECT_TRUE(http2::read_until_closed(fd).closed) << target.name << ": the connection stayed open";
  ::close(fd);
  return {};
}

struct Attack {
  const char* name;
  std::function<Held(const Interface&)> run;
  // Whether it concerns the interface: the request-size limits are for the data planes.
  std::function<bool(const Interface&)> applies = [](const Interface&) { return true; };
};

TEST_F(HostileGrpcLoad, EveryInterfaceAnswersAfterEachAttack) {
  const std::vector<Attack> attacks = {
      {"idle connections past the open-file limit", idle_flood},
      {"slow clients", slow_clients},
      {"oversized messages before authentication", oversized_messages,
       [](const Interface& interface) { return interface.path == "/zududor.ZududOr/Ping"; }},
      {"calls opened and reset at once", rapid_reset},
      {"a request of empty nested messages, before authentication", empty_entries,
       [](const Interface& interface) { return interface.path == "/zududor.ZududOr/Ping"; }},
  };
  for (const Attack& attack : attacks) {
    std::vector<Held> held;
    for (const Interface& target : interfaces_) {
      if (attack.applies(target)) held.push_back(attack.run(target));
    }
    for (const Interface& interface : interfaces_) {
      EXPECT_TRUE(eventually([&] { return answers(interface); }))
          << interface.name << " does not answer within a second after " << attack.name;
    }
  }
  // The flood did exhaust every program's descriptors.
  for (auto* program : {&gateway_, &node_, &catalogue_}) {
    EXPECT_NE((*program)->log().find("gRPC accept error: Too many open files"), std::string::npos)
        << (*program)->log();
  }
  for (auto* program : {&gateway_, &node_}) {
    EXPECT_LT(peak_memory((*program)->pid()), kPeakMemoryBound) << (*program)->log();
  }
}

}  // namespace
}  // namespace zududor::e2e
