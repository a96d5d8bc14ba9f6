// A shard split on a cluster of real programs: one catalogue member told to wait for three
// storage nodes, the three nodes (cf_user's shard replicated on all of them) and the gateway.
// Keys written before the split, and keys written while it happens (each write repeated
// through the gateway until it is acknowledged), all read back after the split at their last
// acknowledged value: through the gateway, on every node, and in one scan, each exactly once;
// each half lists only the keys of its range. The third node is down during the split and
// catches up afterwards. All of it holds again after one node is killed and started again,
// and after the whole cluster restarts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/db_test_util.h"
#include "gateway_cluster.h"
#include "kv_calls.h"
#include "util/hex.h"
#include "util/json/value.h"

namespace zududor::e2e {
namespace {

constexpr std::uint32_t kUserCf = 1;
const std::string kSplitKey = "split/m";

using Keys = std::map<std::string, std::string>;

// The ids of cf_user's shards, by start key, from the REST listing.
std::map<std::string, std::uint64_t> user_shards(const GatewayCluster& cluster, const std::string& token) {
  std::map<std::string, std::uint64_t> shards;
  const auto [status, body] = cluster.rest("GET", "/api/v1/admin/shards", token);
  auto listed = json::parse_value(body);
  if (status != 200 || !listed || listed->kind() != json::Value::Kind::kArray) return shards;
  for (const json::Value& shard : listed->as_array()) {
    if (shard.find("cf")->as_string() != "cf_user") continue;
    shards.emplace(*util::from_hex(shard.find("start_key")->as_string()),
                   std::stoull(shard.find("id")->number_literal()));
  }
  return shards;
}

std::string lines(const Keys& keys) {
  std::string out;
  for (const auto& [key, value] : keys) out += fmt::format("{}={}\n", key, value);
  return out;
}

// Writes through the gateway on a thread of its own until stopped: each round overwrites one
// key on each side of the split key and adds one new key on each side, repeating every write
// until it is acknowledged.
class Writer {
 public:
  explicit Writer(int gateway_port)
      : thread_([this, gateway_port](std::stop_token stop) { run_command(stop, gateway_port); }) {}

  std::uint64_t rounds() const { return rounds_.load(); }
  // Stops the writer; what it acknowledged last under each key, or nothing when a write was
  // never acknowledged (the failure added).
  std::optional<Keys> stop() {
    thread_.request_stop();
    thread_.join();
    if (!failure_.empty()) {
      ADD_FAILURE() << failure_;
      return std::nullopt;
    }
    return written_;
  }

 private:
  void run_command(std::stop_token stop, int gateway_port) {
    const Kv gateway(gateway_port);
    for (std::uint64_t round = 0; !stop.stop_requested(); ++round) {
      const std::string value = fmt::format("round {}", round);
      for (const std::string& key : {std::string("split/f-hot"), std::string("split/u-hot"),
                                     fmt::format("split/e/{:04}", round), fmt::format("split/t/{:04}", round)}) {
        std::string answer;
        if (!eventually([&] { return (answer = gateway.put(kUserCf, key, value)).empty(); })) {
          failure_ = fmt::format("the write of {} was never acknowledged: {}", key, answer);
          return;
        }
        written_[key] = value;
      }
      rounds_.store(round + 1);
    }
  }

  Keys written_;
  std::string failure_;
  std::atomic<std::uint64_t> rounds_{0};
  std::jthread thread_;
};

// Every key reads back through the gateway and on every node, one gateway scan lists each key
// once, and each half of the split lists only its own keys on every node.
void reads_back(GatewayCluster& cluster, const Keys& keys, std::uint64_t lower, std::uint64_t upper) {
  Keys below;
  Keys above;
  for (const auto& [key, value] : keys) (key < kSplitKey ? below : above).emplace(key, value);
  const Kv gateway(cluster.gateway_port);
  for (const auto& [key, value] : keys) {
    EXPECT_TRUE(eventually([&] { return gateway.get(kUserCf, key) == value; }))
        << key << ": " << gateway.get(kUserCf, key);
  }
  EXPECT_TRUE(eventually([&] { return gateway.scan(kUserCf, "split/", 7) == lines(keys); }))
      << gateway.scan(kUserCf, "split/", 7);
  for (int i = 0; i < cluster.node_count(); ++i) {
    SCOPED_TRACE(fmt::format("node {}", i + 1));
    const Kv node(cluster.data_port(i));
    for (const auto& [key, value] : keys) {
      EXPECT_TRUE(eventually([&] { return node.get(kUserCf, key) == value; })) << key << ": " << node.get(kUserCf, key);
    }
    EXPECT_TRUE(eventually([&] { return node.scan(kUserCf, "split/", 5, lower) == lines(below); }))
        << node.scan(kUserCf, "split/", 5, lower);
    EXPECT_TRUE(eventually([&] { return node.scan(kUserCf, "split/", 5, upper) == lines(above); }))
        << node.scan(kUserCf, "split/", 5, upper);
  }
}

TEST(ShardSplit, EveryKeyReadsBackOnceAfterASplitUnderWrites) {
  db::testing::TempDir dir;
  GatewayCluster cluster(dir.path(), ClusterShape{.members = 1,
                                                  .nodes = 3,
                                                  .held_back = 0,
                                                  .catalogue = {{"META_INITIAL_NODES", "3"}},
                                                  .gateway = {}});
  ASSERT_TRUE(cluster.started());
  const std::string token = cluster.login("admin", "vorpk");
  Keys keys;
  {
    const Kv gateway(cluster.gateway_port);
    for (char c = 'a'; c <= 'z'; ++c) {
      const std::string key = fmt::format("split/{}", c);
      keys[key] = fmt::format("value of {}", c);
      ASSERT_TRUE(eventually([&] { return gateway.put(kUserCf, key, keys[key]).empty(); }))
          << gateway.put(kUserCf, key, keys[key]);
    }
  }
  const auto before = user_shards(cluster, token);
  ASSERT_EQ(before.size(), 1u) << cluster.rest("GET", "/api/v1/admin/shards", token).second;
  const std::uint64_t parent = before.begin()->second;

  cluster.node(2).kill();  // the third replica misses the split
  Writer writer(cluster.gateway_port);
  ASSERT_TRUE(eventually([&] { return writer.rounds() >= 10; }));
  const auto [status, answer] = cluster.rest("POST", fmt::format("/api/v1/admin/shards/{}/split", parent), token,
                                             fmt::format(R"({{"split_key_hex":"{}"}})", util::to_hex(kSplitKey)));
  ASSERT_EQ(status, 204) << answer;
  std::map<std::string, std::uint64_t> after;
  ASSERT_TRUE(eventually([&] { return (after = user_shards(cluster, token)).size() == 2; }));
  ASSERT_EQ(after.begin()->second, parent);
  ASSERT_TRUE(after.contains(kSplitKey));
  const std::uint64_t child = after.at(kSplitKey);
  // Writes go on into both halves until the new shard has taken some.
  const std::uint64_t split_at = writer.rounds();
  ASSERT_TRUE(eventually([&] { return writer.rounds() >= split_at + 10; }));
  const std::optional<Keys> raced = writer.stop();
  ASSERT_TRUE(raced);
  keys.insert(raced->begin(), raced->end());

  ASSERT_TRUE(cluster.start_node(2));
  reads_back(cluster, keys, parent, child);

  ASSERT_TRUE(cluster.kill_and_restart_node(0));
  reads_back(cluster, keys, parent, child);

  ASSERT_TRUE(cluster.restart());
  reads_back(cluster, keys, parent, child);
  cluster.stop();
}

}  // namespace
}  // namespace zududor::e2e
