// The gateway in front of real storage nodes: a catalogue member, two storage nodes in shard
// mode (engines, shard Raft groups and data-plane servers on loopback) holding three shards of
// one family, and a GatewayService that follows the catalogue through its own MetadataClient
// and is called over gRPC like any client would.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cartograph/catalogue_fixture.h"
#include "db/db_test_util.h"
#include "e2e/shard_node.h"
#include "network/gateway_service/gateway_service.h"
#include "network/grpc_service/channel_pool.h"

namespace zududor {
namespace {

using db::testing::wait_until;
using e2e_testing::ShardNode;
using network::gateway_service::GatewayService;
namespace grpc_service = network::grpc_service;

constexpr std::uint32_t kCf = 1;  // cf_user

class GatewayOverShardNodes : public ::testing::Test {
 protected:
  // gRPC 1.51 tears its shared machinery down when the last server goes, racing inside gRPC;
  // one idle server keeps it up across the cases.
  static void SetUpTestSuite() { idle_ = grpc_service::configured_server().start("127.0.0.1:0").value(); }
  static void TearDownTestSuite() { idle_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(catalogue_.wait_leader());
    node1_.emplace(1, dir_ / "node1", catalogue_);
    node2_.emplace(2, dir_ / "node2", catalogue_);
    create_shard(1, "", "h", 1);
    create_shard(2, "h", "q", 2);
    create_shard(3, "q", "", 1);
    // Each node opens its shards, reports them Normal and itself their leader, which moves
    // every shard to epoch 4.
    ASSERT_TRUE(wait_until([&] { return node1_->ready({1, 3}, 4) && node2_->ready({2}, 4); }));

    auto connected = network::metadata_client::MetadataClient::connect(catalogue_.address());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    metadata_ = connected->client;
    subscription_ = std::move(connected->subscription);
    subscription_->start();
    ASSERT_TRUE(wait_until([&] {
      const auto shards = metadata_->get_all_shards();
      return metadata_->get_all_nodes().size() == 2 && shards.size() == 3 &&
             std::all_of(shards.begin(), shards.end(), [](const auto& s) { return s.epoch == 4; });
    }));

    auto server = grpc_service::configured_server();
    ASSERT_TRUE(server.add_service(GatewayService::into_server(std::make_shared<GatewayService>(metadata_))));
    gateway_ = std::move(server.start("127.0.0.1:0").value());
    client_.emplace(*grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", gateway_->port())),
                    grpc_service::MessageLimits::unlimited());
  }
  void TearDown() override {
    if (gateway_) gateway_->shutdown();
  }

  void create_shard(std::uint64_t id, std::string start, std::string end, std::uint64_t leader) {
    metadata::ShardInfo shard{id, "cf_user", std::move(start), std::move(end), leader, {leader}, metadata::ShardStatus::Normal, 3};
    ASSERT_TRUE(catalogue_.manager().propose(metadata::ops::CreateShard{shard}));
  }

  void put(const std::string& key, const std::string& value) {
    PutRequest r;
    r.set_cf(kCf);
    r.set_key(key);
    r.set_value(value);
    auto result = client_->put(r);
    ASSERT_TRUE(result.has_value()) << key << ": " << result.error().error_message();
  }
  std::optional<std::string> get(const std::string& key) {
    GetRequest r;
    r.set_cf(kCf);
    r.set_key(key);
    auto result = client_->get(r);
    EXPECT_TRUE(result.has_value()) << key << ": " << result.error().error_message();
    if (!result || !result->found()) return std::nullopt;
    return result->value();
  }
  // Reads one shard's copy of a key on the node that holds it, without the gateway.
  std::optional<std::string> stored_on(ShardNode& node, std::uint64_t shard, const std::string& key) {
    auto c = grpc_service::ZududOrClient(
        *grpc_service::channel_pool(fmt::format("http://127.0.0.1:{}", node.running->port())),
        grpc_service::MessageLimits::unlimited());
    GetRequest r;
    r.set_cf(kCf);
    r.set_key(key);
    r.set_shard_id(shard);
    r.set_shard_epoch(4);
    auto result = c.get(r);
    EXPECT_TRUE(result.has_value()) << key << ": " << result.error().error_message();
    if (!result || !result->found()) return std::nullopt;
    return result->value();
  }
  // Every key of the family, page by page.
  std::vector<std::string> list(std::uint32_t limit) {
    std::vector<std::string> out;
    std::string cursor;
    for (int pages = 0; pages < 200; ++pages) {
      ScanRequest r;
      r.set_cf(kCf);
      r.set_cursor(cursor);
      r.set_limit(limit);
      auto page = client_->scan(r);
      EXPECT_TRUE(page.has_value()) << page.error().error_message();
      if (!page) return out;
      EXPECT_FALSE(page->partial_failure());
      EXPECT_LE(page->entries_size(), static_cast<int>(limit));
      for (const auto& e : page->entries()) out.push_back(e.key());
      if (!page->has_more()) {
        EXPECT_TRUE(page->next_cursor().empty());
        return out;
      }
      cursor = page->next_cursor();
    }
    ADD_FAILURE() << "listing did not end";
    return out;
  }
  std::uint32_t delete_by_prefix(const std::string& prefix) {
    DeleteByPrefixRequest r;
    r.set_cf(kCf);
    r.set_prefix(prefix);
    auto result = client_->delete_by_prefix(r);
    EXPECT_TRUE(result.has_value()) << result.error().error_message();
    return result ? result->deleted() : 0;
  }

  db::testing::TempDir dir_;
  cartograph_testing::CatalogueMember catalogue_{{}};
  std::optional<ShardNode> node1_;
  std::optional<ShardNode> node2_;
  std::shared_ptr<network::metadata_client::MetadataClient> metadata_;
  std::unique_ptr<network::metadata_client::Subscription> subscription_;
  std::unique_ptr<grpc_service::RunningServer> gateway_;
  std::optional<grpc_service::ZududOrClient> client_;
  static inline std::unique_ptr<grpc_service::RunningServer> idle_;
};

TEST_F(GatewayOverShardNodes, KeyValueCallsBatchPagedScanAndPrefixDelete) {
  std::vector<std::string> keys = {"apple", "banana", "cherry", "h", "kiwi", "mango", "pear", "q", "quince", "zucchini", "\xff"};
  for (const auto& k : keys) put(k, "v-" + k);
  // Each key lives on the leader of its own shard.
  EXPECT_EQ(stored_on(*node1_, 1, "apple"), "v-apple");
  EXPECT_EQ(stored_on(*node2_, 2, "kiwi"), "v-kiwi");
  EXPECT_EQ(stored_on(*node1_, 3, "zucchini"), "v-zucchini");
  for (const auto& k : keys) EXPECT_EQ(get(k), "v-" + k) << k;
  EXPECT_EQ(get("absent"), std::nullopt);

  MergeRequest merge;
  merge.set_cf(kCf);
  merge.set_key("mango");
  merge.set_value("m1");
  ASSERT_TRUE(client_->merge(merge).has_value());
  merge.set_key("fresh");
  ASSERT_TRUE(client_->merge(merge).has_value());
  keys.push_back("fresh");
  EXPECT_EQ(get("mango"), "v-mango,m1");
  EXPECT_EQ(get("fresh"), "m1");

  DeleteRequest del;
  del.set_cf(kCf);
  del.set_key("banana");
  ASSERT_TRUE(client_->delete_(del).has_value());
  EXPECT_EQ(get("banana"), std::nullopt);
  keys.erase(std::find(keys.begin(), keys.end(), "banana"));

  // One batch over all three shards, with a delete among its puts: it is split per shard and
  // every part lands on its own shard's leader.
  BatchWriteRequest batch;
  const auto add = [&](const std::string& key, int op) {  // 0 put, 1 delete
    WriteEntry* e = batch.add_entries();
    e->set_cf(kCf);
    e->set_op(op);
    e->set_key(key);
    if (op == 0) e->set_value("batch-" + key);
  };
  for (const std::string k : {"b1", "k1", "r1", "b2", "k2"}) {
    add(k, 0);
    keys.push_back(k);
  }
  add("cherry", 1);
  keys.erase(std::find(keys.begin(), keys.end(), "cherry"));
  auto written = client_->batch_write(batch);
  ASSERT_TRUE(written.has_value()) << written.error().error_message();
  EXPECT_EQ(get("cherry"), std::nullopt);
  EXPECT_EQ(stored_on(*node1_, 1, "b2"), "batch-b2");
  EXPECT_EQ(stored_on(*node2_, 2, "k2"), "batch-k2");
  EXPECT_EQ(stored_on(*node1_, 3, "r1"), "batch-r1");

  std::sort(keys.begin(), keys.end());
  for (std::uint32_t limit = 1; limit <= 7; ++limit) EXPECT_EQ(list(limit), keys) << "limit " << limit;

  // Prefix deletes count what every shard deleted.
  EXPECT_EQ(delete_by_prefix("b"), 2u);
  EXPECT_EQ(delete_by_prefix("k"), 3u);  // kiwi, k1, k2: all on shard 2
  EXPECT_EQ(delete_by_prefix("nothing"), 0u);
  // The nodes refuse an empty prefix; the gateway passes their refusal on and nothing goes.
  DeleteByPrefixRequest everything;
  everything.set_cf(kCf);
  EXPECT_FALSE(client_->delete_by_prefix(everything).has_value());
  std::uint32_t rest = 0;
  for (const std::string p : {"a", "f", "h", "m", "p", "q", "r", "z", "\xff"}) rest += delete_by_prefix(p);
  EXPECT_EQ(rest, keys.size() - 5);
  EXPECT_TRUE(list(3).empty());
}

}  // namespace
}  // namespace zududor
