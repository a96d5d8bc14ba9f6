// The leader of a shard as the gateway learns it from the nodes: the leader a node names when
// it refuses a request it does not lead, and the replica that takes a request. The gateway
// follows it while its catalogue replica names another, and gives it up when the catalogue
// says something newer. A leader the gateway cannot reach is passed over for the shard's
// other replicas.
#include <gtest/gtest.h>

#include "gateway/gateway_fixture.h"
#include "network/gateway_service/leader_hints.h"

namespace zududor::network::gateway_service::testing {
namespace {

using metadata::ShardStatus;

TEST(NotLeaderHint, ReadsTheLeadersAddressFromARefusal) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Other: not leader, hint: 10.0.0.2:7000", "10.0.0.2:7000"},
      {"not leader, hint: http://h:1", "http://h:1"},
      {"Other: not leader, hint: h:1\n", "h:1"},
      {"Other: not leader, hint: unknown", std::nullopt},
      {"not leader, hint: ", std::nullopt},
      {"Other: not leader", std::nullopt},
      {"shard moved: shard 1 epoch 2 != 1", std::nullopt},
  };
  for (const auto& [text, hint] : cases) {
    const auto read = not_leader_hint(text);
    EXPECT_EQ(read ? std::optional<std::string>(*read) : std::nullopt, hint) << text;
  }
  const std::vector<metadata::NodeInfo> nodes = {{1, "d1", ""}, {2, "d2", "10.0.0.2:7000"}, {3, "d3", "http://h:1"}};
  EXPECT_EQ(node_at_raft_addr(nodes, "10.0.0.2:7000")->node_id, 2u);
  EXPECT_EQ(node_at_raft_addr(nodes, "http://10.0.0.2:7000")->node_id, 2u);
  EXPECT_EQ(node_at_raft_addr(nodes, "h:1")->node_id, 3u);
  EXPECT_EQ(node_at_raft_addr(nodes, "10.0.0.9:7000"), nullptr);
}

class LeaderHint : public GatewayFixture {
 protected:
  // Registers a served node whose Raft address is "raft-{id}".
  FakeNode& add_raft_node(std::uint64_t id) {
    FakeNode& node = add_node(id);
    state_.nodes.at(id).raft_addr = fmt::format("raft-{}:7000", id);
    publish();
    return node;
  }
  bool put(std::string key) {
    PutRequest request;
    request.set_cf(kUsersCf);
    request.set_key(std::move(key));
    request.set_value("v");
    auto ctx = context();
    return gateway_->put(ctx, request).has_value();
  }
  static std::optional<grpc::Status> not_leader(std::string hint) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Other: not leader, hint: " + hint);
  }
  // Registers node `id` at an address where nothing listens, with Raft address "raft-{id}".
  void add_dead_node(std::uint64_t id) {
    state_.nodes[id] = metadata::NodeInfo{id, "127.0.0.1:1", fmt::format("raft-{}:7000", id)};
    publish();
  }
};

// The catalogue still names node 1, which has lost the shard's leadership to node 2 and says
// so: the retry goes to node 2, and so do later calls, until the catalogue's record of the
// shard changes.
TEST_F(LeaderHint, ARefusalsHintServesTheShardUntilTheCatalogueChanges) {
  FakeNode& old_leader = add_raft_node(1);
  FakeNode& new_leader = add_raft_node(2);
  add_shard(10, "", "", 1, 3);
  old_leader.set_script([](const Received&) { return not_leader("raft-2:7000"); });

  ASSERT_TRUE(put("a"));
  EXPECT_EQ(sleeps(), (std::vector<long>{50})) << "one refusal, one retry";
  ASSERT_TRUE(put("b"));
  EXPECT_EQ(old_leader.count("batch_write"), 1u) << "the second call went to the named leader at once";
  EXPECT_EQ(new_leader.stored(10, kUsersCf, "a"), "v");
  EXPECT_EQ(new_leader.stored(10, kUsersCf, "b"), "v");
  for (const Received& r : new_leader.received()) EXPECT_EQ(r.shard_epoch, 3u) << "the catalogue's placement";

  // The catalogue moves on (node 1 leads again, in a newer record): the hint is outdated.
  old_leader.set_script(nullptr);
  set_shard(10, 1, 4, ShardStatus::Normal);
  ASSERT_TRUE(put("c"));
  EXPECT_EQ(old_leader.stored(10, kUsersCf, "c"), "v");
  EXPECT_EQ(new_leader.count("batch_write"), 2u);
}

// A hint that names no registered node (unknown, or outside the catalogue) is not followed:
// every attempt goes to the catalogue's leader, as before.
TEST_F(LeaderHint, AHintOutsideTheCatalogueIsNotFollowed) {
  FakeNode& leader = add_raft_node(1);
  FakeNode& other = add_raft_node(2);
  add_shard(10, "", "", 1, 3);
  leader.set_script([](const Received& r) { return not_leader(r.detail == "a" ? "unknown" : "raft-9:7000"); });
  EXPECT_FALSE(put("a"));
  EXPECT_FALSE(put("z"));
  EXPECT_EQ(leader.count("batch_write"), 8u) << "four attempts for each call";
  EXPECT_EQ(other.count("batch_write"), 0u);
}

// A named leader that cannot be reached is passed over: the call goes back to the catalogue's
// leader, which takes it this time.
TEST_F(LeaderHint, AnUnreachableNamedLeaderIsPassedOver) {
  FakeNode& leader = add_raft_node(1);
  add_dead_node(3);
  add_shard(10, "", "", 1, 3);
  std::atomic<int> refusals{0};
  leader.set_script([&](const Received&) -> std::optional<grpc::Status> {
    if (refusals++ == 0) return not_leader("raft-3:7000");
    return std::nullopt;
  });
  ASSERT_TRUE(put("k"));
  EXPECT_EQ(leader.count("batch_write"), 2u);
  EXPECT_EQ(sleeps(), (std::vector<long>{50, 100}));
  ASSERT_TRUE(put("l"));
  EXPECT_EQ(leader.count("batch_write"), 3u) << "the next call went to the catalogue's leader at once";
}

// The catalogue cannot learn of a new leader (it has no quorum) and still names a node that
// is gone: the call tries the shard's other replicas, follows the one that names the leader,
// and later calls go to that leader at once, until the catalogue's record of the shard is
// newer than the one it was learned under.
TEST_F(LeaderHint, ALostLeaderIsFoundAmongTheReplicas) {
  add_dead_node(1);
  FakeNode& follower = add_raft_node(2);
  FakeNode& leader = add_raft_node(3);
  add_shard(10, "", "", 1, 3);
  set_replicas(10, {1, 2, 3});
  follower.set_script([](const Received&) { return not_leader("raft-3:7000"); });

  ASSERT_TRUE(put("a"));
  EXPECT_EQ(sleeps(), (std::vector<long>{50, 100})) << "the lost leader, then the follower's refusal";
  ASSERT_TRUE(put("b"));
  EXPECT_EQ(follower.count("batch_write"), 1u);
  EXPECT_EQ(leader.count("batch_write"), 2u);
  EXPECT_EQ(sleeps().size(), 2u) << "the second call went to the learned leader at once";

  // A catalogue copy older than what was learned (from a member that lags) changes nothing.
  set_shard(10, 1, 2, ShardStatus::Normal);
  ASSERT_TRUE(put("c"));
  EXPECT_EQ(leader.stored(10, kUsersCf, "c"), "v");

  // A newer record does: node 2 leads in it.
  follower.set_script(nullptr);
  set_shard(10, 2, 4, ShardStatus::Normal);
  ASSERT_TRUE(put("d"));
  EXPECT_EQ(follower.stored(10, kUsersCf, "d"), "v");
  EXPECT_EQ(leader.count("batch_write"), 3u);
}

// A node that is shutting down refuses the call before reading it: the call goes to the
// shard's other replicas as if the node could not be reached, and the one that takes it leads
// the shard for the next calls.
TEST_F(LeaderHint, ANodeShuttingDownIsPassedOver) {
  FakeNode& stopping = add_raft_node(1);
  FakeNode& next = add_raft_node(2);
  add_shard(10, "", "", 1, 3);
  set_replicas(10, {1, 2});
  stopping.set_script([](const Received&) { return grpc_service::service_shutting_down(); });
  ASSERT_TRUE(put("a"));
  EXPECT_EQ(next.stored(10, kUsersCf, "a"), "v");
  ASSERT_TRUE(put("b"));
  EXPECT_EQ(stopping.count("batch_write"), 1u) << "the second call went to the replica that took the first";
  EXPECT_EQ(next.stored(10, kUsersCf, "b"), "v");
}

// A replica that knows no leader is passed over for the next one; the replica that takes the
// call is the shard's leader for the next calls.
TEST_F(LeaderHint, AReplicaThatKnowsNoLeaderIsPassedOver) {
  FakeNode& old_leader = add_raft_node(1);
  FakeNode& new_leader = add_raft_node(2);
  add_shard(10, "", "", 1, 3);
  set_replicas(10, {1, 2});
  old_leader.set_script([](const Received&) { return not_leader("unknown"); });
  ASSERT_TRUE(put("a"));
  ASSERT_TRUE(put("b"));
  EXPECT_EQ(old_leader.count("batch_write"), 1u);
  EXPECT_EQ(new_leader.count("batch_write"), 2u);
  EXPECT_EQ(sleeps(), (std::vector<long>{50}));
}

// A failure after the call reached a node (its connection lost under it) may hide a write
// that was done: the call ends with it, and no other replica is asked to do it again.
TEST_F(LeaderHint, ACallLostUnderWayIsNotSentAgain) {
  FakeNode& leader = add_raft_node(1);
  FakeNode& other = add_raft_node(2);
  add_shard(10, "", "", 1, 3);
  set_replicas(10, {1, 2});
  leader.set_script([](const Received&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Socket closed"); });
  MergeRequest merge;
  merge.set_cf(kUsersCf);
  merge.set_key("k");
  merge.set_value("x");
  auto ctx = context();
  const auto result = gateway_->merge(ctx, merge);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_message(), "Socket closed");
  EXPECT_EQ(other.received().size(), 0u);
  EXPECT_TRUE(sleeps().empty());
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
