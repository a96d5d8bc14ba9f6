// MetadataClient over real gRPC: its replica follows one catalogue member exactly, survives
// reconnections without ever being seen empty, and tells its consumers what changed.
#include "network/metadata_client/metadata_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "catalogue_fixture.h"

namespace zududor::cartograph_testing {
namespace {

using metadata::MetadataOp;
using metadata::ShardInfo;
using metadata::ShardStatus;
namespace ops = metadata::ops;
using network::metadata_client::ClientOptions;
using network::metadata_client::MetadataClient;

constexpr ClientOptions kQuickRetry{std::chrono::milliseconds(20), 4, std::chrono::milliseconds(1)};

// Whether the client's replica is the member's catalogue at the member's position.
bool replica_matches(const MetadataClient& client, const CatalogueMember& member) {
  const auto [bytes, position] = member.encoded();
  return client.replica()->position() == position && encoded(client.replica()) == bytes;
}

// Takes what the receiver holds now, waiting for at least `count` operations.
std::vector<MetadataOp> receive(metadata::OpBroadcast::Receiver& rx, std::size_t count) {
  std::vector<MetadataOp> out;
  while (out.size() < count) {
    auto op = rx.recv_until(std::chrono::steady_clock::now() + kPatience);
    if (!op) break;
    out.push_back(*op);
  }
  while (auto more = rx.try_recv()) out.push_back(*more);
  return out;
}

TEST(ClientTest, ConnectTakesTheAddressAsItIs) {
  auto refused = MetadataClient::connect("http://[::1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid authority");
  EXPECT_EQ(MetadataClient::connect("").error(), "empty address in the catalogue member list \"\"");
}

// Nothing listens at the address: connecting succeeds, the calls fail, and the replica keeps
// the initial catalogue while the subscription retries.
TEST(ClientTest, WithoutACatalogue) {
  auto connected = MetadataClient::connect("http://127.0.0.1:1", kQuickRetry).value();
  connected.subscription->start();
  MetadataClient& client = *connected.client;
  EXPECT_TRUE(client.propose_op(ops::DeleteShard{1}).error().starts_with("propose_op RPC failed: status: "));
  EXPECT_TRUE(client.register_node({}).error().starts_with("register_node RPC failed: "));
  EXPECT_TRUE(client.report_node_stats(1, {}).error().starts_with("report_node_stats RPC failed: "));
  EXPECT_EQ(client.get_cf_name(0), "cf_system");
  EXPECT_EQ(client.get_cf_name(1), "cf_user");
  EXPECT_EQ(client.get_cf_name(2), std::nullopt);
  EXPECT_TRUE(client.get_all_shards().empty());
  EXPECT_EQ(client.get_node(1), std::nullopt);
  EXPECT_FALSE(client.router().route("cf_user", "k").has_value());
}

class FollowingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(member_.wait_leader());
    auto connected = MetadataClient::connect(member_.address(), kQuickRetry).value();
    client_ = connected.client;
    subscription_ = std::move(connected.subscription);
  }
  void propose_ok(const MetadataOp& op) {
    auto proposed = client_->propose_op(op);
    ASSERT_TRUE(proposed.has_value()) << proposed.error();
  }
  bool synced() const {
    return eventually([&] { return replica_matches(*client_, member_); });
  }

  CatalogueMember member_{{}};
  std::shared_ptr<MetadataClient> client_;
  std::unique_ptr<network::metadata_client::Subscription> subscription_;
};

TEST_F(FollowingTest, TheReplicaFollowsTheCatalogueExactly) {
  propose_ok(ops::RegisterNode{metadata::NodeInfo{1, "a:1", "a:2"}});
  propose_ok(ops::CreateBranch{agent::BranchMeta{0, 0, 0, 3, {}, "early"}});
  auto rx = client_->subscribe();
  subscription_->start();
  ASSERT_TRUE(synced());

  ASSERT_TRUE(client_->register_node(metadata::NodeInfo{2, "b:1", "b:2"}).has_value());
  propose_ok(ops::CreateColumnFamily{"logs", 2, {}, 1});
  metadata::GraphIndexMeta graph;
  graph.index_name = "g";
  propose_ok(ops::CreateGraphIndex{graph});
  propose_ok(ops::RegisterWatch{metadata::WatchMeta{0, "agent", "k", 1, "t", {}}});
  propose_ok(ops::UpdateShardLeader{1, 1});
  ASSERT_TRUE(synced());

  // Reads answer from the replica.
  EXPECT_EQ(client_->get_node(2), (metadata::NodeInfo{2, "b:1", "b:2"}));
  EXPECT_EQ(client_->get_all_nodes().size(), 2u);
  EXPECT_EQ(client_->get_cf_name(2), "logs");
  EXPECT_EQ(client_->get_graph_index("g")->index_name, "g");
  EXPECT_EQ(client_->get_graph_index("h"), std::nullopt);
  EXPECT_EQ(client_->get_all_shards().size(), 2u);
  EXPECT_EQ(client_->router().route("cf_system", "k")->leader_node, 1u);
  EXPECT_EQ(client_->router().route("cf_system", "k")->epoch, 1u);

  // Consumers see the initial catalogue's changes, then each operation as it took effect.
  const std::vector<MetadataOp> seen = receive(rx, 9);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], MetadataOp(ops::RegisterNode{metadata::NodeInfo{1, "a:1", "a:2"}}));
  EXPECT_EQ(seen[1], MetadataOp(ops::CreateBranch{agent::BranchMeta{1, 0, 0, 3, {}, "early"}}));
  std::vector<std::string> names;
  for (const MetadataOp& op : seen) names.emplace_back(op.name());
  EXPECT_EQ(names, (std::vector<std::string>{"RegisterNode", "CreateBranch", "RegisterNode", "CreateShard", "CreateShard",
                                             "CreateColumnFamily", "CreateGraphIndex", "RegisterWatch",
                                             "UpdateShardLeader"}));
}

// A reconnection swaps the new catalogue in whole: readers never see the replica emptied or
// half rebuilt, and consumers learn exactly what changed while the client was away.
TEST_F(FollowingTest, ReconnectionsSwapTheCatalogueIn) {
  for (std::uint64_t node = 1; node <= 20; ++node) propose_ok(ops::RegisterNode{metadata::NodeInfo{node, "d", "r"}});
  propose_ok(ops::CreateShard{ShardInfo{7, "cf_user", "", "", 1, {1}, ShardStatus::Normal, 0}});
  // Subscribed first: the first catalogue's changes are sent after the replica shows them, so
  // a receiver made once the replica matched could still get some of them.
  auto rx = client_->subscribe();
  subscription_->start();
  ASSERT_TRUE(synced());
  ASSERT_EQ(receive(rx, 21).size(), 21u) << "the first catalogue: twenty nodes and a shard";

  std::atomic<bool> stop = false;
  std::atomic<bool> saw_less = false;
  std::thread reader([&] {
    while (!stop) {
      if (client_->get_all_nodes().size() < 20 || !client_->get_cf_name(0)) saw_less = true;
    }
  });
  for (int round = 0; round < 3; ++round) {
    member_.stop_serving();
    // Changed while the client cannot see them.
    ASSERT_TRUE(member_.manager().propose(ops::RegisterNode{metadata::NodeInfo{100u + round, "new", "r"}}));
    member_.serve();
    ASSERT_TRUE(synced());
  }
  member_.stop_serving();
  ASSERT_TRUE(member_.manager().propose(ops::DeleteShard{7}));
  ASSERT_TRUE(member_.manager().propose(ops::UnregisterNode{100}));
  member_.serve();
  ASSERT_TRUE(synced());
  stop = true;
  reader.join();
  EXPECT_FALSE(saw_less) << "a reader saw the replica emptied while it reconnected";

  const std::vector<MetadataOp> seen = receive(rx, 5);
  EXPECT_EQ(seen, (std::vector<MetadataOp>{ops::RegisterNode{metadata::NodeInfo{100, "new", "r"}},
                                            ops::RegisterNode{metadata::NodeInfo{101, "new", "r"}},
                                            ops::RegisterNode{metadata::NodeInfo{102, "new", "r"}},
                                            ops::DeleteShard{7}, ops::UnregisterNode{100}}));
}

// An operation the catalogue refused reaches the replica, which refuses it the same way, but
// not the consumers: it changed nothing (a storage node would open a shard from a refused
// CreateShard that the catalogue does not list).
TEST_F(FollowingTest, RefusedOperationsAreNotSentToConsumers) {
  const ShardInfo shard{1, "cf_user", "", "", 1, {1}, ShardStatus::Normal, 0};
  propose_ok(ops::CreateShard{shard});
  auto rx = client_->subscribe();
  subscription_->start();
  ASSERT_TRUE(synced());
  ASSERT_EQ(receive(rx, 1), (std::vector<MetadataOp>{ops::CreateShard{shard}}));

  propose_ok(ops::DeleteShard{1});
  EXPECT_FALSE(client_->propose_op(ops::CreateShard{shard}).has_value()) << "a deleted shard's id";
  propose_ok(ops::RegisterNode{metadata::NodeInfo{1, "a:1", "a:2"}});
  ASSERT_TRUE(synced());
  EXPECT_EQ(receive(rx, 2),
            (std::vector<MetadataOp>{ops::DeleteShard{1}, ops::RegisterNode{metadata::NodeInfo{1, "a:1", "a:2"}}}));
  EXPECT_TRUE(client_->get_all_shards().empty());
}

// A client whose subscription was never started answers from the initial catalogue; two
// receivers each get everything sent after they subscribed.
TEST_F(FollowingTest, UnstartedSubscriptionAndSeveralReceivers) {
  propose_ok(ops::CreateShard{ShardInfo{3, "cf_user", "", "", 1, {1}, ShardStatus::Normal, 0}});
  EXPECT_TRUE(client_->get_all_shards().empty());
  EXPECT_EQ(client_->replica()->position(), 0u);
  subscription_.reset();  // dropped unstarted
  EXPECT_TRUE(client_->get_all_shards().empty());

  auto connected = MetadataClient::connect(member_.address(), kQuickRetry).value();
  auto first = connected.client->subscribe();
  connected.subscription->start();
  ASSERT_TRUE(eventually([&] { return replica_matches(*connected.client, member_); }));
  auto second = connected.client->subscribe();
  propose_ok(ops::DeleteShard{3});
  EXPECT_EQ(receive(first, 2), (std::vector<MetadataOp>{ops::CreateShard{ShardInfo{3, "cf_user", "", "", 1, {1}, ShardStatus::Normal, 0}},
                                                         ops::DeleteShard{3}}));
  EXPECT_EQ(receive(second, 1), (std::vector<MetadataOp>{ops::DeleteShard{3}}));
}

}  // namespace
}  // namespace zududor::cartograph_testing
