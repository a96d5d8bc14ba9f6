// The `cartograph` program as built, started as real processes on loopback ports: its
// refusals at start, signals and the drain, restarts from its data directory (also after
// kill -9), a three-member catalogue that loses no acknowledged operation when its leader is
// killed under load, and its metrics endpoint as Prometheus' own checker reads it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <deque>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "metadata/op.h"
#include "metadata/state_codec.h"
#include "network/grpc_service/cartograph_client.h"
#include "network/grpc_service/channel_pool.h"
#include "common/loopback_client.h"
#include "program_process.h"

namespace zududor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using metadata::MetadataOp;
namespace ops = metadata::ops;
using network::grpc_service::CartographClient;

const fs::path kCartograph = fs::path(ZUDUDOR_BINARY_DIR) / "cartograph";

// gRPC 1.51 tears its shared machinery down when its last channel goes and builds it again for
// the next one, and that teardown races inside gRPC; these tests open and drop clients all the
// time. One idle channel kept for the whole run keeps the machinery up, as in the programs.
class KeepGrpcUp final : public ::testing::Environment {
 public:
  void SetUp() override { channel_ = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()); }
  void TearDown() override { channel_.reset(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};
[[maybe_unused]] ::testing::Environment* const kKeepGrpcUp = ::testing::AddGlobalTestEnvironment(new KeepGrpcUp);

// One client per port for the whole run: channels opened and dropped in quick succession
// against ports that refuse connections trip gRPC 1.51's own assertions.
CartographClient client_of(int port) {
  static std::mutex mutex;
  static std::map<int, CartographClient> clients;
  std::lock_guard lock(mutex);
  auto it = clients.find(port);
  if (it == clients.end()) {
    it = clients
             .emplace(port, CartographClient(*network::grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", port)),
                                             network::grpc_service::MessageLimits::unlimited()))
             .first;
  }
  return it->second;
}

// The member's catalogue and position, as the first item of a change stream brings them.
std::optional<std::pair<std::string, std::uint64_t>> catalogue_of(int port) {
  auto stream = client_of(port).subscribe_shard_events({});
  if (!stream) return std::nullopt;
  auto first = stream->next();
  if (!first || !*first) return std::nullopt;
  return std::pair((*first)->catalogue(), (*first)->position());
}

// "success", or why the proposal was not acknowledged.
std::string propose(int port, const MetadataOp& op) {
  ProposeMetadataOpRequest request;
  request.set_op_json(op.serialize());
  auto answer = client_of(port).propose_op(request);
  if (!answer) return "call failed: " + answer.error().error_message();
  return answer->success() ? "success" : answer->error();
}

// One cartograph process with its settings.
class Cartograph {
 public:
  Cartograph(const fs::path& dir, std::map<std::string, std::optional<std::string>> env) : dir_(dir), env_(std::move(env)) {
    fs::create_directories(dir_);
    env_.emplace("METRICS_ADDR", "127.0.0.1:0");
    env_.emplace("ZUDUDOR_LOG", "info");
    env_.emplace("LOG_DIR", std::nullopt);
  }
  void start() { process_.emplace(kCartograph, env_, dir_ / "log"); }
  ProgramProcess& process() { return *process_; }
  std::string log() const { return process_->log(); }
  // Whether it answers catalogue calls. No call is made before the port accepts: a gRPC 1.51
  // channel whose first connection was refused takes 5 to 25 s to try again.
  bool serving(int port) const {
    const int fd = test_support::connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return client_of(port).get_column_families({}).has_value();
  }

 private:
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> env_;
  std::optional<ProgramProcess> process_;
};

TEST(CartographProgram, SettingsThatCannotWorkStopTheStart) {
  db::testing::TempDir dir;
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"META_NODE_ID", "-3"}}, "Error: invalid META_NODE_ID: \"-3\" is not an unsigned 64-bit decimal number\n"},
      {{{"META_NODE_ID", ""}}, "Error: invalid META_NODE_ID: \"\" is not an unsigned 64-bit decimal number\n"},
      {{{"META_NODE_ID", "99999999999999999999"}},
       "Error: invalid META_NODE_ID: \"99999999999999999999\" is not an unsigned 64-bit decimal number\n"},
      {{{"META_PEERS", "1@a:1, x@b:2"}}, "Error: invalid META_PEERS: invalid peer id in ' x@b:2'\n"},
      {{{"META_PEERS", "1@a:1,2"}}, "Error: invalid META_PEERS: missing address in '2'\n"},
      {{{"META_PEERS", "2@a:1"}}, "Error: invalid META_PEERS: node id 1 is not in the peer list\n"},
      {{{"META_ADDR", "localhost:8379"}, {"META_PEERS", "1@x"}}, "Error: invalid socket address syntax\n"},
      {{{"META_ADDR", ""}, {"META_PEERS", "1@x"}}, "Error: invalid socket address syntax\n"},
      {{{"META_INITIAL_NODES", "0"}}, "Error: invalid META_INITIAL_NODES: \"0\" is not a positive decimal number\n"},
      {{{"META_INITIAL_NODES", "three"}},
       "Error: invalid META_INITIAL_NODES: \"three\" is not a positive decimal number\n"},
      {{{"ZUDUDOR_CLUSTER_SECRET", "two words"}},
       "Error: invalid ZUDUDOR_CLUSTER_SECRET: must be visible ASCII, without spaces\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Cartograph program(dir.path() / std::to_string(n++), c.env);
    program.start();
    EXPECT_EQ(program.process().wait(60s), 1) << c.error;
    const std::string log = program.log();
    EXPECT_TRUE(log.ends_with(c.error)) << log;
  }
}

TEST(CartographProgram, ABindFailureEndsTheStartBeforeTheMemberJoins) {
  db::testing::TempDir dir;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  Cartograph program(dir.path(), {{"META_ADDR", fmt::format("127.0.0.1:{}", port)}});
  program.start();
  EXPECT_EQ(program.process().wait(60s), 1);
  const std::string log = program.log();
  EXPECT_NE(log.find(fmt::format("Metadata gRPC server listening on 127.0.0.1:{}", port)), std::string::npos) << log;
  EXPECT_NE(log.find("Error: transport error\n\nCaused by:\n    "), std::string::npos) << log;
  EXPECT_EQ(log.find("became leader"), std::string::npos) << "the member joined its group: " << log;
  ::close(fd);
}

// Snapshots that exist but none of which reads back stop the start, and stay as they were.
TEST(CartographProgram, UnreadableSnapshotsRefuseToStart) {
  db::testing::TempDir dir;
  const fs::path snapshots = dir.path() / "data" / "metadata";
  fs::create_directories(snapshots);
  std::ofstream(snapshots / "snapshot_00000000000000000005.bin") << "torn";
  Cartograph program(dir.path(), {{"META_ADDR", fmt::format("127.0.0.1:{}", free_port())},
                                  {"META_DATA_DIR", (dir.path() / "data").string()}});
  program.start();
  EXPECT_EQ(program.process().wait(60s), 1);
  EXPECT_NE(program.log().find("Error: failed to load metadata snapshot: 1 snapshot file(s) in "), std::string::npos)
      << program.log();
  EXPECT_TRUE(fs::exists(snapshots / "snapshot_00000000000000000005.bin"));
}

// A member restarted over its data directory holds the catalogue it acknowledged, after a
// clean stop and after kill -9; SIGTERM drains and stops it cleanly.
TEST(CartographProgram, RestartsKeepTheCatalogue) {
  db::testing::TempDir dir;
  const int port = free_port();
  Cartograph program(dir.path(), {{"META_ADDR", fmt::format("127.0.0.1:{}", port)},
                                  {"META_DATA_DIR", (dir.path() / "nested" / "data").string()}});
  program.start();
  ASSERT_TRUE(eventually([&] { return program.serving(port); })) << program.log();
  for (std::uint64_t node = 1; node <= 5; ++node) {
    ASSERT_EQ(propose(port, ops::RegisterNode{metadata::NodeInfo{node, "d", "r"}}), "success");
  }
  ASSERT_EQ(propose(port, ops::CreateBranch{agent::BranchMeta{}}), "success");
  const auto before = catalogue_of(port);
  ASSERT_TRUE(before.has_value());

  program.process().signal(SIGTERM);
  EXPECT_EQ(program.process().wait(60s), 0);
  EXPECT_NE(program.log().find("Received SIGTERM, shutting down…"), std::string::npos);
  EXPECT_NE(program.log().find("Cartograph shut down cleanly."), std::string::npos);

  program.start();
  ASSERT_TRUE(eventually([&] { return program.serving(port); })) << program.log();
  EXPECT_EQ(catalogue_of(port), before);

  for (std::uint64_t node = 6; node <= 40; ++node) {
    ASSERT_EQ(propose(port, ops::RegisterNode{metadata::NodeInfo{node, "d", "r"}}), "success");
  }
  const auto acknowledged = catalogue_of(port);
  program.process().kill();
  program.start();
  ASSERT_TRUE(eventually([&] { return program.serving(port); })) << program.log();
  EXPECT_EQ(catalogue_of(port), acknowledged);
}

// A shard's id is never used again once the shard is deleted, whoever proposes it: storage
// nodes remove the data of such ids. A listed shard's record can still be replaced.
TEST(CartographProgram, ProposalsCannotBringBackADeletedShardId) {
  db::testing::TempDir dir;
  const int port = free_port();
  Cartograph program(dir.path(), {{"META_ADDR", fmt::format("127.0.0.1:{}", port)}});
  program.start();
  ASSERT_TRUE(eventually([&] { return program.serving(port); })) << program.log();
  const auto shard = [](std::uint64_t id, std::string start, std::string end) {
    return ops::CreateShard{metadata::ShardInfo{id, "cf_user", std::move(start), std::move(end), 1, {1}}};
  };
  ASSERT_EQ(propose(port, shard(1, "", "m")), "success");
  ASSERT_EQ(propose(port, shard(2, "m", "")), "success");
  ASSERT_EQ(propose(port, ops::DeleteShard{2}), "success");
  EXPECT_EQ(propose(port, shard(2, "m", "")),
            "shard id 2 is below the next shard id 3 and names no shard: ids of deleted shards are never used again");
  EXPECT_EQ(propose(port, shard(1, "", "")), "success");
}

// The drain waits for open calls (a change stream never ends by itself) until its deadline;
// a second signal ends the process at once.
TEST(CartographProgram, SignalsDrainWithADeadlineAndASecondOneForcesTheExit) {
  db::testing::TempDir dir;
  for (const bool twice : {false, true}) {
    const int port = free_port();
    Cartograph program(dir.path() / (twice ? "twice" : "once"), {{"META_ADDR", fmt::format("127.0.0.1:{}", port)}});
    program.start();
    ASSERT_TRUE(eventually([&] { return program.serving(port); })) << program.log();
    auto stream = client_of(port).subscribe_shard_events({});
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(stream->next().has_value());
    program.process().signal(SIGINT);
    ASSERT_TRUE(eventually([&] { return program.log().find("Received SIGINT, shutting down…") != std::string::npos; }));
    if (twice) {
      program.process().signal(SIGTERM);
      EXPECT_EQ(program.process().wait(60s), 1);
      EXPECT_EQ(program.log().find("Cartograph shut down cleanly."), std::string::npos);
    } else {
      EXPECT_EQ(program.process().wait(60s), 0);
      EXPECT_NE(program.log().find("Cartograph shut down cleanly."), std::string::npos);
      // The stream was cut by the drain's deadline.
      while (true) {
        auto item = stream->next();
        if (!item || !*item) break;
      }
    }
  }
}

// A signal that comes while the member is still starting is held, and ends it cleanly once it
// serves, instead of killing it half-started.
TEST(CartographProgram, ASignalDuringTheStartEndsItCleanly) {
  db::testing::TempDir dir;
  Cartograph program(dir.path(), {{"META_ADDR", fmt::format("127.0.0.1:{}", free_port())}});
  program.start();
  ASSERT_TRUE(eventually([&] { return program.log().find("ZududOR Cartograph starting") != std::string::npos; }));
  program.process().signal(SIGTERM);
  EXPECT_EQ(program.process().wait(60s), 0);
  const std::string log = program.log();
  EXPECT_NE(log.find("Received SIGTERM, shutting down…"), std::string::npos) << log;
  EXPECT_NE(log.find("Cartograph shut down cleanly."), std::string::npos) << log;
}

// ---- three members ----

class ThreeMembers {
 public:
  ThreeMembers() {
    std::string peers;
    for (int i = 0; i < 3; ++i) {
      ports_.push_back(free_port());
      metrics_ports_.push_back(free_port());
      peers += fmt::format("{}{}@127.0.0.1:{}", i == 0 ? "" : ",", i + 1, ports_.back());
    }
    for (int i = 0; i < 3; ++i) {
      members_.emplace_back(dir_.path() / std::to_string(i + 1),
                            std::map<std::string, std::optional<std::string>>{
                                {"META_ADDR", fmt::format("127.0.0.1:{}", ports_[i])},
                                {"META_NODE_ID", std::to_string(i + 1)},
                                {"META_PEERS", peers},
                                {"META_DATA_DIR", (dir_.path() / std::to_string(i + 1) / "data").string()},
                                {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metrics_ports_[i])}});
      members_.back().start();
    }
  }
  Cartograph& member(int i) { return members_[i]; }
  int port(int i) const { return ports_[i]; }
  int metrics_port(int i) const { return metrics_ports_[i]; }

  // Whether every member holds the same catalogue at the same position.
  bool converged() const {
    std::optional<std::pair<std::string, std::uint64_t>> first;
    for (int i = 0; i < 3; ++i) {
      auto catalogue = catalogue_of(ports_[i]);
      if (!catalogue) return false;
      if (first && *first != *catalogue) return false;
      first = catalogue;
    }
    return true;
  }

 private:
  db::testing::TempDir dir_;
  std::vector<int> ports_;
  std::vector<int> metrics_ports_;
  std::deque<Cartograph> members_;
};

TEST(CartographProgram, KillingTheLeaderUnderLoadLosesNoAcknowledgedOperation) {
  ThreeMembers cluster;
  // The proposer registers node after node, trying the members in turn until one acknowledges.
  std::atomic<bool> stop = false;
  std::atomic<int> leader = -1;
  std::mutex mutex;
  std::set<std::uint64_t> acknowledged;
  std::thread proposer([&] {
    int member = 0;
    for (std::uint64_t node = 1; !stop; ++node) {
      for (int attempt = 0; !stop; ++attempt, member = (member + 1) % 3) {
        if (propose(cluster.port(member), ops::RegisterNode{metadata::NodeInfo{node, "d", "r"}}) == "success") {
          leader = member;
          std::lock_guard lock(mutex);
          acknowledged.insert(node);
          break;
        }
      }
    }
  });
  const auto acknowledged_count = [&] {
    std::lock_guard lock(mutex);
    return acknowledged.size();
  };
  ASSERT_TRUE(eventually([&] { return acknowledged_count() >= 50; }));
  const int killed = leader;
  cluster.member(killed).process().kill();
  const std::size_t at_kill = acknowledged_count();
  // Another member takes over and acknowledges more.
  ASSERT_TRUE(eventually([&] { return acknowledged_count() >= at_kill + 50 && leader != killed; }));
  cluster.member(killed).start();
  ASSERT_TRUE(eventually([&] { return acknowledged_count() >= at_kill + 100; }));
  stop = true;
  proposer.join();

  ASSERT_TRUE(eventually([&] { return cluster.converged(); }));
  const auto catalogue = catalogue_of(cluster.port(killed));
  ASSERT_TRUE(catalogue.has_value());
  const metadata::MetadataState state = metadata::decode_state(catalogue->first).value();
  for (const std::uint64_t node : acknowledged) EXPECT_TRUE(state.nodes.contains(node)) << "lost node " << node;
}

// Each member's scrape passes Prometheus' own checker.
TEST(CartographProgram, MetricsPassPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  ThreeMembers cluster;
  // A leader exists once one member acknowledges a proposal.
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 3; ++i) {
      if (propose(cluster.port(i), ops::CreateBranch{agent::BranchMeta{}}) == "success") return true;
    }
    return false;
  }));
  db::testing::TempDir dir;
  for (int i = 0; i < 3; ++i) {
    const fs::path scrape = dir.path() / fmt::format("scrape{}", i);
    const auto [fetched, status] = run_command(
        fmt::format("curl -sf -o {} http://127.0.0.1:{}/metrics", scrape.string(), cluster.metrics_port(i)));
    ASSERT_EQ(status, 0) << fetched;
    std::ifstream in(scrape);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("# TYPE zududor_raft_is_leader gauge"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("zududor_raft_current_term{{group=\"catalogue\",node_id=\"{}\"}}", i + 1)),
              std::string::npos)
        << text;
    const auto [complaints, checked] =
        run_command(fmt::format("/usr/bin/promtool check metrics < {}", scrape.string()));
    EXPECT_EQ(checked, 0) << complaints;
    EXPECT_EQ(complaints, "");
  }
}

}  // namespace
}  // namespace zududor::e2e
