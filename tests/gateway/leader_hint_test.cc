// The leader a node names when it refuses a request it does not lead: the gateway follows it
// while its catalogue replica still names the old leader, and gives it up when the catalogue
// changes or the named node cannot be reached.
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
  EXPECT_EQ(old_leader.count("put"), 1u) << "the second call went to the named leader at once";
  EXPECT_EQ(new_leader.stored(10, kUsersCf, "a"), "v");
  EXPECT_EQ(new_leader.stored(10, kUsersCf, "b"), "v");
  for (const Received& r : new_leader.received()) EXPECT_EQ(r.shard_epoch, 3u) << "the catalogue's placement";

  // The catalogue moves on (node 1 leads again, in a newer record): the hint is outdated.
  old_leader.set_script(nullptr);
  set_shard(10, 1, 4, ShardStatus::Normal);
  ASSERT_TRUE(put("c"));
  EXPECT_EQ(old_leader.stored(10, kUsersCf, "c"), "v");
  EXPECT_EQ(new_leader.count("put"), 2u);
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
  EXPECT_EQ(leader.count("put"), 8u) << "four attempts for each call";
  EXPECT_EQ(other.count("put"), 0u);
}

// A named leader that cannot be reached ends the call with its failure, and the shard goes
// back to the catalogue's leader for the next call.
TEST_F(LeaderHint, AnUnreachableNamedLeaderIsGivenUp) {
  FakeNode& leader = add_raft_node(1);
  state_.nodes[3] = metadata::NodeInfo{3, "127.0.0.1:1", "raft-3:7000"};  // nothing listens there
  add_shard(10, "", "", 1, 3);
  std::atomic<int> refusals{0};
  leader.set_script([&](const Received&) -> std::optional<grpc::Status> {
    if (refusals++ == 0) return not_leader("raft-3:7000");
    return std::nullopt;
  });

  PutRequest request;
  request.set_cf(kUsersCf);
  request.set_key("k");
  auto ctx = context();
  auto failed = gateway_->put(ctx, request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::UNAVAILABLE) << failed.error().error_message();
  ASSERT_TRUE(put("k"));
  EXPECT_EQ(leader.count("put"), 2u);
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
