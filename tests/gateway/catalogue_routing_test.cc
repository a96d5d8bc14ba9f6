// The gateway following a real catalogue: one catalogue member over gRPC, the gateway's
// MetadataClient subscribed to its change stream, two storage nodes (the tests' in-memory
// nodes) holding three shards of one family, and every call sent to the gateway over gRPC.
#include <gtest/gtest.h>

#include <algorithm>

#include "cartograph/catalogue_fixture.h"
#include "gateway/fake_node.h"
#include "network/gateway_service/gateway_service.h"
#include "network/grpc_service/channel_pool.h"

namespace zududor::network::gateway_service::testing {
namespace {

using cartograph_testing::CatalogueMember;
using cartograph_testing::eventually;

constexpr std::uint32_t kCf = 1;  // cf_user

// Brings the chain up in dependency order: catalogue, registered nodes, shards, metadata client,
// gateway, and last a client that talks to the gateway's port. The tests change the cluster
// through the catalogue and watch the effect through the client and the nodes' own records.
class CatalogueRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proposals are made right after this, and they need a member that leads.
    ASSERT_TRUE(catalogue_.wait_leader());
    // Node ids start at 1 and the vector at 0, hence the id - 1 here and in create_shard.
    for (std::uint64_t id : {1, 2}) {
      const std::string addr = nodes_[id - 1].address();
      ASSERT_TRUE(catalogue_.manager().propose(metadata::ops::RegisterNode{{id, addr, addr}}));
    }
    // The three ranges join at "h" and "q" without a gap, and node 1 leads the outer two, so
    // neighbouring shards have different leaders.
    create_shard(1, "", "h", 1);
    create_shard(2, "h", "q", 2);
    create_shard(3, "q", "", 1);

    auto connected = metadata_client::MetadataClient::connect(catalogue_.address());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    metadata_ = connected->client;
    subscription_ = std::move(connected->subscription);
    subscription_->start();
    // Changes reach the replica asynchronously. Without this wait the first call could arrive
    // before the gateway knows a shard or a node's address.
    ASSERT_TRUE(eventually([&] { return metadata_->get_all_shards().size() == 3 && metadata_->get_all_nodes().size() == 2; }));

    gateway_ = std::make_shared<GatewayService>(metadata_);
    auto server = grpc_service::configured_server();
    ASSERT_TRUE(server.add_service(GatewayService::into_server(gateway_)));
    running_ = std::move(server.start("127.0.0.1:0").value());
    // Port 0 lets the system choose a free port, so the address can only be built once the server
    // has started.
    client_.emplace(*grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", running_->port())),
                    grpc_service::MessageLimits::unlimited());
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave the server unset, and TearDown still runs then.
    if (running_) running_->shutdown();
  }

  void create_shard(std::uint64_t id, std::string start, std::string end, std::uint64_t leader) {
    metadata::ShardInfo shard{id, "cf_user", std::move(start), std::move(end), leader, {leader}, metadata::ShardStatus::Normal, 3};
    ASSERT_TRUE(catalogue_.manager().propose(metadata::ops::CreateShard{shard}));
    // The node's epoch has to match the 3 given to the catalogue, because the gateway sends the
    // catalogue's epoch with its calls.
    nodes_[leader - 1].node->set_epoch(id, 3);
  }

  void put(const std::string& key, const std::string& value) {
    PutRequest r;
    r.set_cf(kCf);
    r.set_key(key);
    r.set_value(value);
    auto result = client_->put(r);
    ASSERT_TRUE(result.has_value()) << key << ": " << result.error().error_message();
  }
  // An absent key and a failed call both give nothing, but a failed call also marks the test as
  // failed.
  std::optional<std::string> get(const std::string& key) {
    GetRequest r;
    r.set_cf(kCf);
    r.set_key(key);
    auto result = client_->get(r);
    EXPECT_TRUE(result.has_value()) << key << ": " << result.error().error_message();
    if (!result || !result->found()) return std::nullopt;
    return result->value();
  }
  // Collects a full listing page by page, handing each page's cursor to the next scan until
  // has_more is false.
  std::vector<std::string> list(std::uint32_t limit) {
    std::vector<std::string> out;
    std::string cursor;
    // The cap turns a cursor that never advances into a test failure instead of an endless loop;
    // the longest listing here has 13 keys, far below 100 pages even at one key per page.
    for (int pages = 0; pages < 100; ++pages) {
      ScanRequest r;
      r.set_cf(kCf);
      r.set_cursor(cursor);
      r.set_limit(limit);
      auto page = client_->scan(r);
      EXPECT_TRUE(page.has_value()) << page.error().error_message();
      if (!page) return out;
      EXPECT_LE(page->entries_size(), static_cast<int>(limit));
      for (const auto& e : page->entries()) out.push_back(e.key());
      if (!page->has_more()) return out;
      cursor = page->next_cursor();
    }
    ADD_FAILURE() << "listing did not end";
    return out;
  }

  // Members are destroyed in reverse order, so the catalogue and the nodes outlive the
  // subscription, the gateway and the client that depend on them.
  CatalogueMember catalogue_{{}};
  std::vector<ServedNode> nodes_ = std::vector<ServedNode>(2);
  std::shared_ptr<metadata_client::MetadataClient> metadata_;
  std::unique_ptr<metadata_client::Subscription> subscription_;
  std::shared_ptr<GatewayService> gateway_;
  std::unique_ptr<grpc_service::RunningServer> running_;
  std::optional<grpc_service::ZududOrClient> client_;
};

TEST_F(CatalogueRouting, KeyValueOperationsOverThreeShards) {
  // The keys fall in all three shards and include the boundary "h" as well as "\xff", a byte above
  // all the others.
  std::vector<std::string> keys = {"apple", "banana", "cherry", "h", "kiwi", "mango", "pear", "quince", "zucchini", "\xff"};
  for (const auto& k : keys) put(k, "v-" + k);
  EXPECT_EQ(nodes_[0].node->stored(1, kCf, "apple"), "v-apple");
  EXPECT_EQ(nodes_[1].node->stored(2, kCf, "kiwi"), "v-kiwi");
  EXPECT_EQ(nodes_[0].node->stored(3, kCf, "zucchini"), "v-zucchini");
  for (const auto& k : keys) EXPECT_EQ(get(k), "v-" + k);

  MergeRequest merge;
  merge.set_cf(kCf);
  merge.set_key("mango");
  merge.set_value("+1");
  ASSERT_TRUE(client_->merge(merge).has_value());
  // The test nodes merge by appending, so "+1" lands behind the old value.
  EXPECT_EQ(get("mango"), "v-mango+1");
  DeleteRequest del;
  del.set_cf(kCf);
  del.set_key("banana");
  ASSERT_TRUE(client_->delete_(del).has_value());
  EXPECT_EQ(get("banana"), std::nullopt);
  // From here on, keys mirrors what should be stored, and the listings below are compared with it.
  keys.erase(std::find(keys.begin(), keys.end(), "banana"));

  // A batch over all three shards.
  BatchWriteRequest batch;
  // "b2" returns to the first shard after the other two, so that shard's entries are not adjacent
  // in the batch.
  for (const std::string k : {"b1", "k1", "r1", "b2"}) {
    WriteEntry* e = batch.add_entries();
    e->set_cf(kCf);
    e->set_key(k);
    e->set_value("batch");
    keys.push_back(k);
  }
  ASSERT_TRUE(client_->batch_write(batch).has_value());
  EXPECT_EQ(get("r1"), "batch");
  // std::string compares bytes as unsigned, so "\xff" sorts last, which is the order the listing
  // has to follow.
  std::sort(keys.begin(), keys.end());

  // 13 keys are live now. Running through the limits makes pages end at different places relative
  // to the shard boundaries, where a key could be lost or repeated.
  for (std::uint32_t limit = 1; limit <= 7; ++limit) EXPECT_EQ(list(limit), keys) << "limit " << limit;

  DeleteByPrefixRequest by_prefix;
  by_prefix.set_cf(kCf);
  by_prefix.set_prefix("b");
  auto deleted = client_->delete_by_prefix(by_prefix);
  ASSERT_TRUE(deleted.has_value());
  // Only "b1" and "b2" are left under this prefix, since "banana" was deleted earlier.
  EXPECT_EQ(deleted->deleted(), 2u);
  // The empty prefix matches every key, so the call has to visit all three shards and remove the
  // remaining 11.
  by_prefix.set_prefix("");
  deleted = client_->delete_by_prefix(by_prefix);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->deleted(), keys.size() - 2);
  EXPECT_TRUE(list(5).empty());
}

TEST_F(CatalogueRouting, ALeaderMoveReachesTheGatewayThroughTheChangeStream) {
  put("kiwi", "before");
  // Node 2 hands shard 2 over: from now on it answers "not leader"; node 1 leads it at the
  // epoch the catalogue gives the move, and the gateway follows once its replica has it.
  nodes_[1].node->set_script([](const Received& r) -> std::optional<grpc::Status> {
    if (r.shard_id == 2) return grpc::Status(grpc::StatusCode::UNKNOWN, "Other: not leader, hint: 1");
    return std::nullopt;
  });
  ASSERT_TRUE(catalogue_.manager().propose(metadata::ops::UpdateShardLeader{2, 1}));
  // The catalogue assigns the new epoch itself, so it is read back here rather than assumed.
  const auto moved = catalogue_.manager().state()->read([](const metadata::MetadataState& s) { return s.shards.at(2); });
  ASSERT_EQ(moved.leader_node, 1u);
  // Node 1 has to know shard 2's new epoch before the put below reaches it.
  nodes_[0].node->set_epoch(2, moved.epoch);
  ASSERT_TRUE(eventually([&] { return metadata_->router().route("cf_user", "kiwi")->leader_node == 1; }));

  // An unchanged count afterwards proves that the put went straight to node 1 by the updated
  // replica, and not by way of node 2's refusal and its hint.
  const std::size_t asked_before = nodes_[1].node->received().size();
  put("kiwi", "after");
  EXPECT_EQ(nodes_[1].node->received().size(), asked_before);
  EXPECT_EQ(nodes_[0].node->stored(2, kCf, "kiwi"), "after");
  const auto last = nodes_[0].node->received().back();
  EXPECT_EQ(last.shard_id, 2u);
  EXPECT_EQ(last.shard_epoch, moved.epoch);
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
