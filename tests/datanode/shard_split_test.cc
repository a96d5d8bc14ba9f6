// Shard splits on nodes over an in-memory catalogue: after the catalogue splits a shard, every
// key reads back from the half that holds it, scans list each key once, writes land in the
// half of their key, and all of it holds across restarts and on a replica that missed the
// split.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "fake_catalogue.h"
#include "network/grpc_service/configured_server.h"
#include "network/service/grpc_shard_kv_service.h"

namespace zududor::datanode_testing {
namespace {

using db::testing::wait_until;
using engine::shard::ShardEngine;

constexpr std::uint32_t kUserCf = 1;
constexpr std::uint64_t kParent = 2;
constexpr std::uint64_t kChild = 3;
const std::string kSplitKey = "split/m";

using Keys = std::map<std::string, std::string>;

Keys letters() {
  Keys keys;
  for (char c = 'a'; c <= 'z'; ++c) keys[fmt::format("split/{}", c)] = fmt::format("value of {}", c);
  return keys;
}

// "key=value" lines of a whole scan of `prefix`, page after page of 5, or the error.
std::string scan_text(ShardEngine& engine, const std::string& prefix, std::uint64_t shard_id = 0) {
  std::string out;
  std::string cursor;
  for (;;) {
    auto page = engine.scan(kUserCf, prefix, cursor, 5, shard_id);
    if (!page) return page.error().to_string();
    for (const auto& [key, value] : page->entries) out += fmt::format("{}={}\n", key, value);
    if (page->next_cursor.empty()) return out;
    cursor = page->next_cursor;
  }
}

std::string lines(const Keys& keys, const std::string& from = "", const std::string& to = "") {
  std::string out;
  for (const auto& [key, value] : keys) {
    if (key >= from && (to.empty() || key < to)) out += fmt::format("{}={}\n", key, value);
  }
  return out;
}

std::string read_text(ShardEngine& engine, const std::string& key) {
  auto value = engine.get(kUserCf, key);
  if (!value) return value.error().to_string();
  return value->value_or("<absent>");
}

// Every key reads back, and the engine's scans list each key once: all of them, and each
// half's own.
void reads_back(ShardEngine& engine, const Keys& keys) {
  for (const auto& [key, value] : keys) EXPECT_EQ(read_text(engine, key), value) << key;
  EXPECT_EQ(scan_text(engine, "split/"), lines(keys));
  EXPECT_EQ(scan_text(engine, "split/", kParent), lines(keys, "", kSplitKey));
  EXPECT_EQ(scan_text(engine, "split/", kChild), lines(keys, kSplitKey));
}

class ShardSplitTest : public ::testing::Test {
 protected:
  ShardSplitTest() {
    catalogue->add_node(1);
    catalogue->add_shard(1, {1}, "", "", "cf_system");
    catalogue->add_shard(kParent, {1});
  }
  std::shared_ptr<ShardEngine> start_engine() {
    auto engine = ShardEngine::create(1, dir.path(), catalogue);
    engine->start(catalogue->subscribe());
    return engine;
  }
  void split() { catalogue->apply(ops::SplitShard{kParent, kSplitKey, kChild}); }

  db::testing::TempDir dir;
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
};

TEST_F(ShardSplitTest, EveryKeyReadsBackOnceFromItsHalfAndAfterARestart) {
  Keys keys = letters();
  {
    auto engine = start_engine();
    for (const auto& [key, value] : keys) ASSERT_TRUE(engine->put(kUserCf, key, value));
    split();
    ASSERT_TRUE(wait_until([&] { return engine->shard_service(kChild) != nullptr; }));
    reads_back(*engine, keys);

    // Writes land in the half of their key; the parent's group refuses the other half's keys.
    keys["split/b"] = "new b";
    keys["split/t"] = "new t";
    ASSERT_TRUE(engine->put(kUserCf, "split/b", "new b"));
    ASSERT_TRUE(engine->put(kUserCf, "split/t", "new t"));
    EXPECT_EQ(engine->shard_service(kParent)->put(kUserCf, "split/u", "lost").error().to_string(),
              "Other: shard split: key [115, 112, 108, 105, 116, 47, 117] is outside the keys "
              "[[], [115, 112, 108, 105, 116, 47, 109]) of shard 2");
    reads_back(*engine, keys);
    engine->shutdown();
  }
  // The keys the parent handed over stay gone from it, and the new half opens from its
  // folder.
  auto engine = start_engine();
  reads_back(*engine, keys);
  EXPECT_EQ(engine->shard_service(kParent)->get(kUserCf, "split/t").value(), std::nullopt);
}

// Writes racing the split, each repeated until acknowledged (a refusal tells the writer to
// look the shard up again), all read back at their last acknowledged value.
TEST_F(ShardSplitTest, WritesRacingTheSplitAreNeitherLostNorDuplicated) {
  auto engine = start_engine();
  Keys keys = letters();
  for (const auto& [key, value] : keys) ASSERT_TRUE(engine->put(kUserCf, key, value));
  std::atomic<int> rounds{0};
  std::string failure;
  Keys written;
  std::jthread writer([&](std::stop_token stop) {
    for (int round = 0; !stop.stop_requested(); ++round) {
      for (const std::string& key : {std::string("split/f-hot"), std::string("split/u-hot"),
                                     fmt::format("split/e/{:04}", round), fmt::format("split/t/{:04}", round)}) {
        const std::string value = fmt::format("round {}", round);
        Status put;
        if (!wait_until([&] { return (put = engine->put(kUserCf, key, value)).has_value(); })) {
          failure = fmt::format("{} was never written: {}", key, put.error().to_string());
          return;
        }
        written[key] = value;
      }
      rounds = round + 1;
    }
  });
  ASSERT_TRUE(wait_until([&] { return rounds >= 10; }));
  split();
  const int at_split = rounds;
  ASSERT_TRUE(wait_until([&] { return rounds >= at_split + 10; }));
  writer.request_stop();
  writer.join();
  ASSERT_EQ(failure, "");
  keys.insert(written.begin(), written.end());
  reads_back(*engine, keys);
}

// A replica of the parent that applies the hand-over only after the new shard was deleted for
// good (a follower far behind, or the entry applied again from the log after a restart) hands
// the keys over as every replica does, but makes no folder for the deleted shard.
TEST_F(ShardSplitTest, AHandOverToADeletedShardMakesNoFolder) {
  auto engine = ShardEngine::create(1, dir.path(), catalogue);  // no event loop: nothing opens the new shard
  for (const auto& [key, value] : letters()) ASSERT_TRUE(engine->put(kUserCf, key, value));
  split();
  catalogue->apply(ops::DeleteShard{kChild});

  const auto parent = engine->shard_service(kParent);
  raft::RaftNode group = parent->raft();
  const auto handed = group.propose(engine::shard::encode_seed_entry({kChild, {kSplitKey, ""}}));
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("shard-{}", kChild)));
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format("shard-{}.seeding", kChild)));
  EXPECT_EQ(parent->get(kUserCf, "split/t").value(), std::nullopt);
  EXPECT_EQ(parent->get(kUserCf, "split/b").value(), "value of b");
}

}  // namespace
}  // namespace zududor::datanode_testing
