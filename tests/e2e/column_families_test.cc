// Column families on a cluster of real programs: one catalogue member told to wait for three
// storage nodes (META_INITIAL_NODES=3), three nodes and the gateway. The built-in families'
// first shards are made once the third node registers, replicated on all three, so a value
// written through the gateway's Redis endpoint stays readable while any one node is killed.
// A family created over REST holds data on every node, after one node is killed and started
// again and after the whole cluster restarts, until it is dropped: then the gateway and every
// node refuse its id, and every node removes the folders of its shards.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/db_test_util.h"
#include "gateway_cluster.h"
#include "kv_calls.h"
#include "util/json/value.h"

namespace zududor::e2e {
namespace {

constexpr std::uint32_t kUserCf = 1;
constexpr std::uint32_t kOrdersCf = 2;  // the first family created

ClusterShape three_initial_nodes(int held_back = 0) {
  return ClusterShape{
      .members = 1, .nodes = 3, .held_back = held_back, .catalogue = {{"META_INITIAL_NODES", "3"}}, .gateway = {}};
}

// The replicas of the Normal shards of cf_system and cf_user, by family, from the REST listing.
std::map<std::string, std::vector<std::uint64_t>> built_in_replicas(const GatewayCluster& cluster,
                                                                    const std::string& token) {
  std::map<std::string, std::vector<std::uint64_t>> replicas;
  const auto [status, body] = cluster.rest("GET", "/api/v1/admin/shards", token);
  auto shards = json::parse_value(body);
  if (status != 200 || !shards || shards->kind() != json::Value::Kind::kArray) return replicas;
  for (const json::Value& shard : shards->as_array()) {
    const std::string& cf = shard.find("cf")->as_string();
    if ((cf != "cf_system" && cf != "cf_user") || shard.find("status")->as_string() != "Normal") continue;
    for (const json::Value& id : shard.find("replicas")->as_array()) {
      replicas[cf].push_back(std::stoull(id.number_literal()));
    }
  }
  return replicas;
}

// The ids of the family's shards, from the REST listing.
std::vector<std::uint64_t> shard_ids(const GatewayCluster& cluster, const std::string& token, const std::string& cf) {
  std::vector<std::uint64_t> ids;
  const auto [status, body] = cluster.rest("GET", "/api/v1/admin/shards", token);
  auto shards = json::parse_value(body);
  if (status != 200 || !shards || shards->kind() != json::Value::Kind::kArray) return ids;
  for (const json::Value& shard : shards->as_array()) {
    if (shard.find("cf")->as_string() == cf) ids.push_back(std::stoull(shard.find("id")->number_literal()));
  }
  return ids;
}

// The third node starts only once the first two have given up waiting for shards at start-up:
// they open the shards when the third registration makes them.
TEST(ColumnFamilies, BuiltInFamiliesAreReplicatedOnTheInitialNodes) {
  db::testing::TempDir dir;
  GatewayCluster cluster(dir.path(), three_initial_nodes(1));
  ASSERT_TRUE(cluster.started());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([&] {
      return cluster.node(i).log().find("[ShardEngine] 0 shard(s) opened on startup") != std::string::npos;
    })) << cluster.node(i).log();
  }
  const std::string token = cluster.login("admin", "vorpk");
  EXPECT_TRUE(built_in_replicas(cluster, token).empty()) << cluster.rest("GET", "/api/v1/admin/shards", token).second;
  ASSERT_TRUE(cluster.start_node(2));
  const std::map<std::string, std::vector<std::uint64_t>> everywhere{{"cf_system", {1, 2, 3}},
                                                                     {"cf_user", {1, 2, 3}}};
  ASSERT_TRUE(eventually([&] { return built_in_replicas(cluster, token) == everywhere; }))
      << cluster.rest("GET", "/api/v1/admin/shards", token).second;

  const std::string redis = fmt::format("redis-cli -p {} ", cluster.redis_port);
  ASSERT_TRUE(eventually([&] { return run_command(redis + "SET durable kept").first == "OK\n"; }))
      << run_command(redis + "SET durable kept").first;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(fmt::format("node {} killed", i + 1));
    cluster.node(i).kill();
    EXPECT_TRUE(eventually([&] { return run_command(redis + "GET durable").first == "kept\n"; }))
        << run_command(redis + "GET durable").first;
    ASSERT_TRUE(cluster.start_node(i));
    // Back with both shards open before the next node goes.
    ASSERT_TRUE(eventually([&] {
      return cluster.node(i).log().find("[ShardEngine] 2 shard(s) opened on startup") != std::string::npos;
    })) << cluster.node(i).log();
  }
  cluster.stop();
}

TEST(ColumnFamilies, ACreatedFamilyHoldsDataAcrossRestartsUntilDropped) {
  db::testing::TempDir dir;
  GatewayCluster cluster(dir.path(), three_initial_nodes());
  ASSERT_TRUE(cluster.started());
  const auto [created, answer] =
      cluster.rest("POST", "/api/v1/admin/column-families", cluster.login("admin", "vorpk"), R"({"name":"orders2"})");
  ASSERT_EQ(created, 200) << answer;
  ASSERT_NE(answer.find(R"("cf_id":2)"), std::string::npos) << answer;

  // The clients are made for each step: a gateway holding an idle client connection is slow
  // to stop.
  {
    const Kv gateway(cluster.gateway_port);
    // The family's shard opens on every node and elects a leader before the first write lands.
    ASSERT_TRUE(eventually([&] { return gateway.put(kOrdersCf, "k", "a").empty(); }))
        << gateway.put(kOrdersCf, "k", "a");
    ASSERT_EQ(gateway.merge(kOrdersCf, "k", "b"), "");
    ASSERT_TRUE(eventually([&] { return gateway.put(kUserCf, "k", "user").empty(); }))
        << gateway.put(kUserCf, "k", "user");
  }
  const auto reads_back = [&] {
    const Kv gateway(cluster.gateway_port);
    EXPECT_TRUE(eventually([&] { return gateway.get(kOrdersCf, "k") == "ab"; })) << gateway.get(kOrdersCf, "k");
    EXPECT_TRUE(eventually([&] { return gateway.get(kUserCf, "k") == "user"; })) << gateway.get(kUserCf, "k");
    // Each node reads its own copy, behind its group's read barrier.
    for (int i = 0; i < 3; ++i) {
      const Kv node(cluster.data_port(i));
      EXPECT_TRUE(eventually([&] { return node.get(kOrdersCf, "k") == "ab"; }))
          << "node " << i + 1 << ": " << node.get(kOrdersCf, "k");
    }
  };
  reads_back();

  cluster.node(2).kill();
  ASSERT_TRUE(cluster.start_node(2));
  reads_back();

  ASSERT_TRUE(cluster.restart());
  reads_back();

  const std::string token = cluster.login("admin", "vorpk");
  const std::vector<std::uint64_t> dropped_shards = shard_ids(cluster, token, "orders2");
  ASSERT_FALSE(dropped_shards.empty()) << cluster.rest("GET", "/api/v1/admin/shards", token).second;
  const auto folder = [&](int node, std::uint64_t shard) {
    return dir.path() / fmt::format("shardnode-{}", node + 1) / fmt::format("shard-{}", shard);
  };
  for (int i = 0; i < 3; ++i) {
    for (const std::uint64_t id : dropped_shards) ASSERT_TRUE(std::filesystem::is_directory(folder(i, id)));
  }
  EXPECT_EQ(cluster.rest("DELETE", "/api/v1/admin/column-families/orders2", token).first, 204);
  {
    const Kv gateway(cluster.gateway_port);
    EXPECT_TRUE(eventually([&] { return gateway.get(kOrdersCf, "k") == "error 5: unknown column family id 2"; }))
        << gateway.get(kOrdersCf, "k");
    for (int i = 0; i < 3; ++i) {
      const Kv node(cluster.data_port(i));
      EXPECT_TRUE(eventually([&] { return node.get(kOrdersCf, "k").ends_with("unknown cf_id=2"); }))
          << "node " << i + 1 << ": " << node.get(kOrdersCf, "k");
    }
    EXPECT_EQ(gateway.get(kUserCf, "k"), "user");
  }
  for (int i = 0; i < 3; ++i) {
    for (const std::uint64_t id : dropped_shards) {
      EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder(i, id)); })) << folder(i, id);
    }
  }
  cluster.stop();
}

}  // namespace
}  // namespace zududor::e2e
