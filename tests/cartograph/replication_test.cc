// Three catalogue members in one process, reaching each other over gRPC on loopback ports,
// and catalogue clients following them: every replica, member or client, ends with the
// leader's catalogue byte for byte, across restarts of members and clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue_fixture.h"
#include "metadata/op_generator.h"
#include "metadata/temp_dir.h"
#include "network/metadata_client/metadata_client.h"
#include "network/raft_service/raft_transport.h"

namespace zududor::cartograph_testing {
namespace {

using metadata::MetadataOp;
using metadata::ShardInfo;
using metadata::ShardStatus;
namespace ops = metadata::ops;
using network::metadata_client::MetadataClient;

// Binding with port 0, which the zeroed address leaves in place, makes the kernel pick an unused
// port, and getsockname reads the pick back. The socket is closed before returning because the
// member's server binds the number itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One member of the group: its catalogue with data directory, Raft group and services.
class Member {
 public:
  // The order matters: the transport must be in deps before the group is built from them, both
  // services are added before the server starts, and the core is spawned last, so the member can
  // already be reached by its peers when it begins to take part.
  Member(const raft::RaftConfig& config, const std::filesystem::path& dir, int port) {
    raft::CoreDeps deps;
    deps.transport =
        std::make_shared<network::raft_service::RaftTransport>(config, network::raft_service::kMetadataRaftServiceName);
    auto group = metadata::MetadataManager::with_raft_group(config, dir, deps);
    if (!group) throw std::runtime_error(group.error());
    manager_ = group->manager;
    node_.emplace(group->node);
    auto server = network::grpc_service::configured_server();
    EXPECT_TRUE(server.add_service(network::cartograph::GrpcCartograph::into_server(manager_)));
    EXPECT_TRUE(server.add_service(network::cartograph::GrpcMetadataRaftService::into_server(*node_)));
    server_ = std::move(server.start("127.0.0.1:" + std::to_string(port)).value());
    node_->spawn(std::move(group->core));
  }
  // The server goes first, so that no call arrives while the node closes. Both must be finished
  // before Group::start opens the same directory and port again.
  ~Member() {
    server_.reset();
    node_->close();
  }

  metadata::MetadataManager& manager() const { return *manager_; }
  const raft::RaftNode& node() const { return *node_; }
  // Encoding and position come from one callback of read_at, so they belong together; with two
  // separate reads an operation could be applied in between.
  std::pair<std::string, std::uint64_t> encoded() const {
    return manager_->state()->read_at(
        [](const metadata::MetadataState& s, std::uint64_t at) { return std::pair(metadata::encode_state(s), at); });
  }

 private:
  std::shared_ptr<metadata::MetadataManager> manager_;
  // Optional because the node exists only after with_raft_group has returned, in the constructor's
  // body.
  std::optional<raft::RaftNode> node_;
  std::unique_ptr<network::grpc_service::RunningServer> server_;
};

class Group {
 public:
  // All three ports are chosen before the first member starts, since every member's configuration
  // lists all peers. The default gives election timeouts of 600 to 1200 ms against a heartbeat
  // every 50 ms, so about twelve heartbeats fit into the shortest timeout.
  explicit Group(std::uint64_t election_ms = 600) {
    config_.peers.clear();
    for (std::uint64_t id = 1; id <= 3; ++id) {
      ports_.push_back(free_port());
      config_.peers.push_back({id, "127.0.0.1:" + std::to_string(ports_.back())});
    }
    config_.election_timeout_min_ms = election_ms;
    config_.election_timeout_max_ms = 2 * election_ms;
    config_.heartbeat_interval_ms = 50;
    members_.resize(3);
    for (std::uint64_t id = 1; id <= 3; ++id) start(id);
  }

  // Directory and port depend on the id alone, so a restarted member finds its earlier data and
  // its peers still know where it is. Ids count from 1 and slots from 0. Call stop first for a
  // running member: the new Member is built before the assignment would destroy the old one, and
  // both would want the same port and directory.
  void start(std::uint64_t id) {
    raft::RaftConfig config = config_;
    config.node_id = id;
    members_[id - 1] = std::make_unique<Member>(config, dirs_.path() / std::to_string(id), ports_[id - 1]);
  }
  // Leaves a null slot, which leader and converged pass over; the data directory stays for a later
  // start.
  void stop(std::uint64_t id) { members_[id - 1].reset(); }
  Member* member(std::uint64_t id) const { return members_[id - 1].get(); }
  std::string address(std::uint64_t id) const { return "http://127.0.0.1:" + std::to_string(ports_[id - 1]); }

  // The running member that leads, once there is one.
  std::optional<std::uint64_t> leader() const {
    // Stays empty if eventually gives up. Should two members both claim to lead in one round, the
    // higher id is taken.
    std::optional<std::uint64_t> found;
    eventually([&] {
      for (std::uint64_t id = 1; id <= 3; ++id) {
        if (members_[id - 1] && members_[id - 1]->node().is_leader()) found = id;
      }
      return found.has_value();
    });
    return found;
  }

  // Proposes through the leader, following it when it changes before the entry was taken.
  metadata::ProposeResult propose(const MetadataOp& op) const {
    // Only a refusal that starts with "not leader" is tried again, because then the entry was not
    // taken. Any other error goes back to the caller: after lost leadership the entry may still be
    // applied, and proposing it again could make the change twice.
    for (;;) {
      const auto id = leader();
      if (!id) return std::unexpected(std::string("no leader"));
      auto proposed = member(*id)->manager().propose(op);
      if (!proposed && proposed.error().starts_with("not leader")) continue;
      return proposed;
    }
  }

  // Whether every running member holds the leader's catalogue at the leader's position.
  ::testing::AssertionResult converged() const {
    // The leader is read once and then each running member is compared with that reading, the
    // leader itself included. A change applied in between makes this fail for the moment, which is
    // why callers poll it.
    const auto id = leader();
    if (!id) return ::testing::AssertionFailure() << "no leader";
    const auto [bytes, position] = member(*id)->encoded();
    for (std::uint64_t other = 1; other <= 3; ++other) {
      if (!members_[other - 1]) continue;
      const auto [theirs, at] = members_[other - 1]->encoded();
      if (at != position || theirs != bytes) {
        return ::testing::AssertionFailure() << "member " << other << " is at " << at << ", the leader at " << position;
      }
    }
    return ::testing::AssertionSuccess();
  }
  bool wait_converged() const {
    // The cast drops the failure text, so a test that wants to print it calls converged once more.
    return eventually([&] { return static_cast<bool>(converged()); });
  }

 private:
  // Declared before members_, so the members are destroyed first and the directories they use
  // outlive them.
  metadata::fixtures::TempDir dirs_;
  raft::RaftConfig config_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<Member>> members_;
};

// A client of one member with its subscription running.
struct Follower {
  // The client gets one address only, so it has no other member to move to: while that member is
  // down the subscription can only retry, here with a delay of 50 ms.
  Follower(const Group& group, std::uint64_t member) : member(member) {
    auto connected = MetadataClient::connect(group.address(member), {std::chrono::milliseconds(50)}).value();
    client = connected.client;
    subscription = std::move(connected.subscription);
    subscription->start();
  }
  bool matches(const Group& group) const {
    const auto id = group.leader();
    if (!id) return false;
    const auto [bytes, position] = group.member(*id)->encoded();
    return client->replica()->position() == position && encoded(client->replica()) == bytes;
  }

  std::uint64_t member;
  std::shared_ptr<MetadataClient> client;
  std::unique_ptr<network::metadata_client::Subscription> subscription;
};

// ASSERT_TRUE leaves only this helper, not the calling test, which runs on after a failed
// proposal.
void propose_ok(const Group& group, const MetadataOp& op) {
  auto proposed = group.propose(op);
  ASSERT_TRUE(proposed.has_value()) << op.serialize() << ": " << proposed.error();
}

TEST(ReplicationTest, EveryReplicaEqualsTheLeaderAcrossRestarts) {
  Group group;
  const std::uint64_t first_leader = group.leader().value();
  // The two members that do not lead: leader 3 gives a = 1 and b = 2, leader 2 gives a = 3 and b =
  // 1. Changes thus reach the clients through a follower and not from the leader directly.
  const std::uint64_t a = first_leader % 3 + 1;
  const std::uint64_t b = a % 3 + 1;
  auto follower_a = std::make_unique<Follower>(group, a);
  Follower follower_b(group, b);
  const auto all_match = [&] {
    return eventually([&] {
      return static_cast<bool>(group.converged()) && follower_a->matches(group) && follower_b.matches(group);
    });
  };

  // Registrations create the first shards; then families, shards, indexes, branches.
  for (std::uint64_t node = 1; node <= 3; ++node) {
    // At this point only cf_system and cf_user exist, so the registrations create shards 1 and 2;
    // the shards of logs are made below with ids chosen by the test.
    ASSERT_TRUE(group.member(group.leader().value())->manager().register_node({node, "d" + std::to_string(node), "r"}));
  }
  propose_ok(group, ops::CreateColumnFamily{"logs", 2, {}, 1});
  propose_ok(group, ops::CreateShard{ShardInfo{20, "logs", "", "m", 1, {1, 2}, ShardStatus::Normal, 0}});
  propose_ok(group, ops::CreateShard{ShardInfo{21, "logs", "m", "", 2, {2, 3}, ShardStatus::Normal, 0}});
  metadata::VectorIndexMeta vectors;
  vectors.index_name = "v";
  vectors.node_ids = {1, 2};
  propose_ok(group, ops::CreateVectorIndex{vectors});
  metadata::GraphIndexMeta graph;
  graph.index_name = "g";
  propose_ok(group, ops::CreateGraphIndex{graph});
  propose_ok(group, ops::CreateBranch{agent::BranchMeta{0, 0, 0, 7, {}, "x"}});
  ASSERT_TRUE(all_match());

  // A follower goes down and misses operations; it comes back from its snapshot and WAL.
  group.stop(a);
  propose_ok(group, ops::UpdateShardLeader{20, 2});
  propose_ok(group, ops::SplitShard{21, "t", 22});
  group.start(a);
  ASSERT_TRUE(all_match());

  // The leader goes down; another member takes over and the old one rejoins.
  const std::uint64_t leader = group.leader().value();
  // Two of three members are still a majority, so they can elect a leader; the next proposal waits
  // for it inside leader().
  group.stop(leader);
  propose_ok(group, ops::DeleteShard{20});
  propose_ok(group, ops::RegisterWatch{metadata::WatchMeta{0, "agent", "k", 1, "t", {}}});
  group.start(leader);
  // A client goes away and comes back.
  follower_a.reset();
  propose_ok(group, ops::UpdateShardStatus{22, ShardStatus::Migrating});
  // A new client with a new replica, which has to reach the full catalogue without anything kept
  // from the old one.
  follower_a = std::make_unique<Follower>(group, a);
  ASSERT_TRUE(all_match());
  EXPECT_EQ(group.member(a)->manager().get_all_shards().size(), 4u);  // 1, 2, 21 and 22
}

// The catalogue model's property: random operation sequences taken through the three
// replicas by Raft leave each one with what applying them in order to one catalogue gives.
TEST(ReplicationTest, RandomOperationsAgreeWithTheModel) {
  // The longer timeout makes a change of leader during the run less likely; the test cannot go on
  // after a proposal whose outcome is unknown.
  Group group(/*election_ms=*/1000);
  Follower follower(group, group.leader().value() % 3 + 1);
  const bool stress = std::getenv("ZUDUDOR_STRESS") != nullptr;
  // The fixed seed gives the same sequence for the same model states, so a failing step can be
  // repeated.
  metadata::fixtures::OpGenerator gen(7);
  metadata::MetadataState model;
  for (int step = 0; step < (stress ? 3000 : 300); ++step) {
    // The operation is drawn from the model's state before it is applied there. The model's answer
    // then says what the group must answer, refusals included.
    const MetadataOp op = gen.next(model);
    const metadata::ApplyOpResult expected = model.apply_op(op);
    const metadata::ProposeResult proposed = group.propose(op);
    // The model has already taken its decision on the operation, while the group may or may not
    // apply it later, so no further comparison would mean anything.
    ASSERT_TRUE(proposed.has_value() || !proposed.error().starts_with("leadership lost")) << "ambiguous outcome";
    ASSERT_EQ(proposed.has_value(), expected.has_value()) << op.serialize();
    if (proposed) {
      ASSERT_EQ(*proposed, *expected) << op.serialize();
    } else {
      ASSERT_EQ(proposed.error(), expected.error()) << op.serialize();
    }
  }
  ASSERT_TRUE(group.wait_converged()) << group.converged().message();
  // Checking one member is enough here, since wait_converged has just shown all running members
  // equal to the leader.
  EXPECT_TRUE(same_catalogue(group.member(1)->encoded().first, metadata::encode_state(model)));
  EXPECT_TRUE(eventually([&] { return follower.matches(group); }));
}

}  // namespace
}  // namespace zududor::cartograph_testing
