// Column families created in the catalogue, on one node: every key-value operation of the
// engine and of the data-plane service reaches the family's own shard, kept apart from
// cf_user's keys of the same name, with cf_user's concatenating merges, and again after the
// node restarts; a dropped family's shard closes, its folder is removed and its id is refused,
// and a family created again under the same name starts empty.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "engine/version/concat_merge_operator.h"
#include "fake_catalogue.h"
#include "network/service/grpc_shard_kv_service.h"

namespace zududor::datanode_testing {
namespace {

using db::testing::wait_until;
using engine::shard::ShardEngine;

constexpr std::uint32_t kUserCf = 1;
constexpr std::uint32_t kOrdersCf = 2;

class CreatedFamilyTest : public ::testing::Test {
 protected:
  CreatedFamilyTest() {
    catalogue->add_node(1);
    catalogue->add_shard(1, {1});  // cf_user
  }

  std::shared_ptr<ShardEngine> start_engine() {
    engine::shard::ShardEngineOptions options;
    options.merge_operators = engine::version::client_merge_operators();
    auto engine = ShardEngine::create(1, dir.path(), catalogue, options);
    engine->start(catalogue->subscribe());
    return engine;
  }

  // The family "orders" under `cf_id` with one shard over every key on this node, as the
  // catalogue publishes the gateway's creation; returns once the engine's event loop has
  // opened the shard and reported it Normal.
  void create_orders(const ShardEngine& engine, std::uint32_t cf_id, std::uint64_t shard_id) {
    catalogue->apply(ops::CreateColumnFamily{"orders", cf_id, {}, 1});
    catalogue->add_shard(shard_id, {1}, "", "", "orders");
    ASSERT_TRUE(wait_until([&] {
      const auto shards = catalogue->get_all_shards();
      return is_open(engine, shard_id) && std::any_of(shards.begin(), shards.end(), [&](const ShardInfo& shard) {
               return shard.id == shard_id && shard.status == ShardStatus::Normal;
             });
    }));
  }

  static bool is_open(const ShardEngine& engine, std::uint64_t shard_id) {
    const auto open = engine.open_shard_ids();
    return std::find(open.begin(), open.end(), shard_id) != open.end();
  }

  static std::string value_of(ShardEngine& engine, std::uint32_t cf, std::string_view key) {
    auto value = engine.get(cf, key);
    if (!value) return "error: " + value.error().to_string();
    return value->value_or("<absent>");
  }

  db::testing::TempDir dir;
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
};

TEST_F(CreatedFamilyTest, EveryOperationReachesTheFamilysShardAcrossARestart) {
  auto engine = start_engine();
  create_orders(*engine, kOrdersCf, 2);  // after the node started: the event loop opens it

  ASSERT_TRUE(engine->put(kUserCf, "k", "user"));
  ASSERT_TRUE(engine->put(kOrdersCf, "k", "a"));
  ASSERT_TRUE(engine->merge(kOrdersCf, "k", "b"));
  ASSERT_TRUE(engine->put(kOrdersCf, "gone", "x"));
  ASSERT_TRUE(engine->delete_(kOrdersCf, "gone"));
  ASSERT_TRUE(engine->put(kOrdersCf, "p/1", "1"));
  ASSERT_TRUE(engine->put(kOrdersCf, "p/2", "2"));

  network::service::GrpcShardKvService service(engine);
  network::grpc_service::CallContext call({}, "test", {});
  BatchWriteRequest batch;
  for (const auto& [key, op] : std::vector<std::pair<std::string, int>>{{"b", 0}, {"b", 2}, {"p/2", 1}}) {
    WriteEntry* entry = batch.add_entries();
    entry->set_cf(kOrdersCf);
    entry->set_key(key);
    entry->set_value("v");
    entry->set_op(op);
  }
  auto written = service.batch_write(call, batch);
  ASSERT_TRUE(written) << written.error().error_message();

  const auto check = [&](ShardEngine& e) {
    EXPECT_EQ(value_of(e, kOrdersCf, "k"), "ab");  // cf_user's concatenation
    EXPECT_EQ(value_of(e, kOrdersCf, "b"), "vv");
    EXPECT_EQ(value_of(e, kOrdersCf, "gone"), "<absent>");
    EXPECT_EQ(value_of(e, kUserCf, "k"), "user");
    const std::pair<std::uint32_t, std::string_view> keys[] = {{kOrdersCf, "k"}, {kUserCf, "k"}, {kOrdersCf, "p/2"}};
    EXPECT_EQ(e.get_many(keys).value(), (ShardEngine::Values{"ab", "user", std::nullopt}));
    auto page = e.scan(kOrdersCf, "", "", 0);
    ASSERT_TRUE(page) << page.error().to_string();
    const std::vector<std::pair<std::string, std::string>> listed{{"b", "vv"}, {"k", "ab"}, {"p/1", "1"}};
    EXPECT_EQ(page->entries, listed);
  };
  check(*engine);

  // The shard database keeps the family's keys and the Raft log its writes: a new engine over
  // the same directory reads them back.
  engine->shutdown();
  engine.reset();
  engine = start_engine();
  check(*engine);
  EXPECT_EQ(engine->delete_by_prefix(kOrdersCf, "p/").value(), 1u);
  EXPECT_EQ(value_of(*engine, kOrdersCf, "p/1"), "<absent>");
  EXPECT_EQ(value_of(*engine, kUserCf, "k"), "user");
}

TEST_F(CreatedFamilyTest, ADroppedFamilyClosesItsShardAndRefusesItsId) {
  auto engine = start_engine();
  create_orders(*engine, kOrdersCf, 2);
  ASSERT_TRUE(engine->put(kOrdersCf, "k", "old"));
  const auto dropped = engine->shard_service(2);
  ASSERT_NE(dropped, nullptr);
  ASSERT_TRUE(engine->route(kUserCf, "k"));  // cf_user's shard opens: its folder must stay

  catalogue->apply(ops::DropColumnFamily{"orders"});
  ASSERT_TRUE(wait_until([&] {
    return !is_open(*engine, 2) && !dropped->raft().status().running && !std::filesystem::exists(dir / "shard-2");
  }));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "shard-1"));
  EXPECT_FALSE(engine->raft_service()->get_node(2));
  EXPECT_EQ(value_of(*engine, kOrdersCf, "k"), "error: Invalid argument: unknown cf_id=2");
  EXPECT_EQ(engine->put(kOrdersCf, "k", "new").error().to_string(), "Invalid argument: unknown cf_id=2");
  EXPECT_EQ(value_of(*engine, kUserCf, "k"), "<absent>");

  // Created again under the same name (and id), the family has a new shard and none of the old
  // family's keys.
  create_orders(*engine, kOrdersCf, 3);
  EXPECT_EQ(value_of(*engine, kOrdersCf, "k"), "<absent>");
  ASSERT_TRUE(engine->put(kOrdersCf, "k", "new"));
  EXPECT_EQ(value_of(*engine, kOrdersCf, "k"), "new");
}

}  // namespace
}  // namespace zududor::datanode_testing
