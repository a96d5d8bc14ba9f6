// Shards opened and closed while requests, statistics passes and scans run against them:
// every write either fails with a close's own texts or is acknowledged, and every
// acknowledged write is still there once the node reopens its shards. Meant for
// ThreadSanitizer too; ZUDUDOR_STRESS runs longer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "db/db_test_util.h"
#include "engine/shard/shard_engine.h"
#include "fake_catalogue.h"

namespace zududor::datanode_testing {
namespace {

using engine::shard::ShardEngine;

constexpr std::uint32_t kUserCf = 1;

TEST(OpenCloseRaceTest, AcknowledgedWritesSurviveRacingClosesAndOpens) {
  const int rounds = std::getenv("ZUDUDOR_STRESS") ? 2000 : 30;
  db::testing::TempDir dir;
  auto catalogue = std::make_shared<FakeCatalogue>();
  catalogue->add_node(1);
  const std::vector<ShardInfo> shards{shard_info(1, {1}, "", "m"), shard_info(2, {1}, "m", "")};
  for (const ShardInfo& shard : shards) catalogue->apply(ops::CreateShard{shard});
  auto engine = ShardEngine::create(1, dir.path(), catalogue);

  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::vector<std::string> unexpected;
  const auto note_unexpected = [&](std::string what) {
    std::lock_guard lock(mutex);
    unexpected.push_back(std::move(what));
  };
  // What a request may meet when its shard closes under it.
  const auto expected_failure = [](const std::string& text) {
    return text == "Other: raft node closed" || text.ends_with("failed to register after open");
  };
  std::atomic<int> writers_done{0};
  constexpr int kWriters = 3;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < rounds * 4; ++i) {
          const std::string key = fmt::format("{}{}-{}", i % 2 == 0 ? "a" : "z", w, i);
          if (auto written = engine->put(kUserCf, key, "v")) {
            std::lock_guard lock(mutex);
            acknowledged.insert(key);
          } else if (!expected_failure(written.error().to_string())) {
            note_unexpected("put: " + written.error().to_string());
          }
        }
        ++writers_done;
      });
    }
    threads.emplace_back([&] {  // closes and reopens the shards
      std::mt19937 rng(7);
      while (writers_done.load() < kWriters) {
        const ShardInfo& shard = shards[rng() % shards.size()];
        engine->close_shard(shard.id);
        if (rng() % 2 == 0) {
          if (auto opened = engine->open_shard(shard); !opened) note_unexpected("open: " + opened.error().to_string());
        }
      }
    });
    threads.emplace_back([&] {  // statistics passes reopen what is closed
      while (writers_done.load() < kWriters) (void)engine->collect_stats();
    });
    threads.emplace_back([&] {  // scans over both shards
      while (writers_done.load() < kWriters) {
        auto page = engine->scan(kUserCf, "", "", 50);
        if (!page && !expected_failure(page.error().to_string())) note_unexpected("scan: " + page.error().to_string());
      }
    });
  }
  EXPECT_EQ(unexpected, std::vector<std::string>{});
  EXPECT_FALSE(acknowledged.empty());

  engine->shutdown();
  engine.reset();
  auto reopened = ShardEngine::create(1, dir.path(), catalogue);
  for (const std::string& key : acknowledged) {
    auto value = reopened->get(kUserCf, key);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, "v") << key;
  }
}

}  // namespace
}  // namespace zududor::datanode_testing
