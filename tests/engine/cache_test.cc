// The block cache (sharded LRU of shared blocks) and the table cache of open readers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/sst/block/block_cache.h"
#include "engine/sst/table_cache.h"
#include "metrics/metrics.h"
#include "sst_test_util.h"

namespace zududor::engine::sst {
namespace {

using block::BlockCache;
using block::CacheKey;
using testing::ikey;
using Cache = BlockCache<std::string>;

std::shared_ptr<Cache> make_cache(std::size_t capacity, std::size_t shards) {
  auto cache = Cache::create(capacity, shards);
  EXPECT_TRUE(cache);
  return *cache;
}

std::shared_ptr<const std::string> value(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TEST(BlockCacheTest, ShardsAreAPowerOfTwo) {
  struct Case {
    std::size_t shards, expected_shards, expected_capacity;
  };
  for (const Case c : {Case{3, 4, 250}, Case{1, 1, 1000}, Case{16, 16, 62}, Case{5, 8, 125}}) {
    const auto cache = make_cache(1000, c.shards);
    EXPECT_EQ(cache->shard_count(), c.expected_shards);
    EXPECT_EQ(cache->shard_capacity(), c.expected_capacity);
  }
  const auto refused = Cache::create(1000, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DBError::Kind::InvalidArgument);
}

TEST(BlockCacheTest, InsertReplacesAndCountsLookups) {
  const auto cache = make_cache(1000, 4);
  const double hits = metrics::BLOCK_CACHE_HITS_TOTAL.value();
  const double misses = metrics::BLOCK_CACHE_MISSES_TOTAL.value();
  EXPECT_EQ(cache->get({1, 0}), nullptr);
  cache->insert(1, 0, value("first"), 10);
  cache->insert(1, 0, value("second"), 30);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->usage(), 30u);
  EXPECT_EQ(*cache->get({1, 0}), "second");
  EXPECT_EQ(cache->get({2, 0}), nullptr);  // another file, same offset
  EXPECT_EQ(metrics::BLOCK_CACHE_HITS_TOTAL.value() - hits, 1);
  EXPECT_EQ(metrics::BLOCK_CACHE_MISSES_TOTAL.value() - misses, 2);
}

TEST(BlockCacheTest, EvictsOnlyBlocksNoOneHolds) {
  const double evictions = metrics::BLOCK_CACHE_EVICTIONS_TOTAL.value();
  {
    const auto cache = make_cache(10, 1);
    cache->insert(1, 0, value("A"), 6);
    auto b = value("B");
    cache->insert(1, 100, b, 6);
    EXPECT_EQ(cache->get({1, 0}), nullptr);  // A was free: evicted
    EXPECT_EQ(*cache->get({1, 100}), "B");
    EXPECT_EQ(cache->usage(), 6u);
    EXPECT_EQ(metrics::BLOCK_CACHE_EVICTIONS_TOTAL.value() - evictions, 1);
    // The evicted block comes back with the next read (B, now free, makes room).
    b.reset();
    auto a = value("A");
    cache->insert(1, 0, a, 6);
    EXPECT_EQ(cache->get({1, 0}), a);
    EXPECT_EQ(cache->get({1, 100}), nullptr);
  }
  const double before = metrics::BLOCK_CACHE_EVICTIONS_TOTAL.value();
  const auto cache = make_cache(10, 1);
  auto a = value("A");
  auto b = value("B");
  cache->insert(1, 0, a, 6);
  cache->insert(1, 100, b, 6);  // both in use: the shard stays above capacity
  EXPECT_EQ(cache->usage(), 12u);
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_EQ(metrics::BLOCK_CACHE_EVICTIONS_TOTAL.value(), before);
  EXPECT_EQ(*cache->get({1, 0}), "A");

  // Once released, a later insertion evicts them, least recently used first.
  a.reset();
  b.reset();
  cache->insert(1, 200, value("C"), 1);
  EXPECT_LE(cache->usage(), 10u);
  EXPECT_EQ(cache->get({1, 100}), nullptr);  // B was least recently used
  EXPECT_NE(cache->get({1, 200}), nullptr);
}

// The blocks of one table spread over every shard: a table far larger than one shard's share
// keeps all of its blocks when the cache as a whole has room, and readers of one table do not
// all meet on one shard's mutex.
TEST(BlockCacheTest, OneTablesBlocksUseEveryShard) {
  const auto cache = make_cache(1600, 16);  // 100 bytes per shard
  for (std::uint64_t block = 0; block < 64; ++block) cache->insert(3, block * 4096, value("block"), 10);
  std::size_t kept = 0;
  for (std::uint64_t block = 0; block < 64; ++block) kept += cache->get({3, block * 4096}) != nullptr;
  EXPECT_EQ(kept, 64u);  // 640 bytes of 1600; one shard alone would keep 10
  EXPECT_EQ(cache->usage(), 640u);
}

// Enough blocks to grow the hash table many times over, with an erase in between: every
// block keeps its value, and eviction still takes the least recently used first.
TEST(BlockCacheTest, ManyBlocksKeepValuesAndRecencyAsTheTableGrows) {
  const auto cache = make_cache(1000, 1);
  const auto key = [](int i) { return CacheKey{static_cast<std::uint64_t>(1 + i % 4), std::uint64_t(i) * 4096}; };
  for (int i = 0; i < 1000; ++i) cache->insert(key(i).file_number, key(i).offset, value(std::to_string(i)), 1);
  EXPECT_EQ(cache->size(), 1000u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(*cache->get(key(i)), std::to_string(i));  // now the most recent
  EXPECT_TRUE(cache->erase(key(0)));
  EXPECT_FALSE(cache->erase(key(0)));
  for (int i = 1000; i < 1300; ++i) cache->insert(key(i).file_number, key(i).offset, value(std::to_string(i)), 1);
  // 999 + 300 blocks of charge 1 in a capacity of 1000: the 299 least recently used left.
  EXPECT_EQ(cache->size(), 1000u);
  EXPECT_EQ(cache->get(key(0)), nullptr);
  for (int i = 1; i < 1300; ++i) {
    const auto found = cache->get(key(i));
    if (i >= 500 && i < 799) {
      EXPECT_EQ(found, nullptr) << i;
    } else {
      ASSERT_NE(found, nullptr) << i;
      EXPECT_EQ(*found, std::to_string(i));
    }
  }
}

// Readers look blocks up while writers insert, replace and erase them in a cache far too small
// for them all, so every insertion evicts: a hit always returns the value stored under its
// key, eviction keeps usage near the bound, and the marks lookups leave behind are safe to
// race with (run under ThreadSanitizer too).
TEST(BlockCacheTest, LookupsRaceWithInsertionsAndEviction) {
  const auto cache = make_cache(64, 2);
  constexpr std::uint64_t kKeys = 256;
  const auto text = [](std::uint64_t k, int generation) { return fmt::format("{}/{}", k, generation); };
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> hits{0};
  std::vector<std::thread> readers;
  constexpr int kReaders = 4;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (std::uint64_t i = static_cast<std::uint64_t>(r); !stop.load(std::memory_order_relaxed); ++i) {
        const std::uint64_t k = (i * 7) % kKeys;
        if (const auto found = cache->get({1, k})) {
          EXPECT_TRUE(found->starts_with(std::to_string(k) + "/")) << *found;
          hits.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int generation = 0; generation < 40; ++generation) {
        for (std::uint64_t k = static_cast<std::uint64_t>(w); k < kKeys; k += 2) {
          cache->insert(1, k, value(text(k, generation)), 1);
          if (k % 16 == 0) cache->erase({1, k});
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  while (hits.load() == 0) std::this_thread::yield();
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  // Each reader held at most one value when the last insertions evicted.
  EXPECT_LE(cache->usage(), 64u + kReaders);
  cache->insert(2, 0, value("last"), 1);
  EXPECT_EQ(*cache->get({2, 0}), "last");
}

class TableCacheTest : public ::testing::Test {
 protected:
  void make_tables(int count) {
    for (int n = 1; n <= count; ++n) {
      testing::build_table(dir_.path() / version::sst_file_name(n), n,
                           {{ikey(fmt::format("t{}", n), 1), fmt::format("v{}", n)}});
    }
  }
  testing::TempDir dir_;
};

TEST_F(TableCacheTest, ReadersAreSharedAndBounded) {
  make_tables(5);
  TableCache cache(dir_.path(), nullptr, testing::default_bloom(), 2);
  std::vector<std::shared_ptr<const SstReader>> held;
  for (int n = 1; n <= 5; ++n) {
    auto reader = cache.find_table_by_number(n);
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ((*reader)->get(fmt::format("t{}", n))->value, fmt::format("v{}", n));
  }
  EXPECT_LE(cache.open_count(), 2u);

  auto first = cache.find_table(version::FileMetaData(5, 0, 0, "", ""));
  auto again = cache.find_table_by_number(5);
  EXPECT_EQ(first->get(), again->get());  // a hit hands out the same reader
  auto evicted = cache.find_table_by_number(1);  // reopened after eviction
  ASSERT_TRUE(evicted);
  EXPECT_EQ((*evicted)->get("t1")->value, "v1");

  cache.evict(5);
  auto reopened = cache.find_table_by_number(5);
  EXPECT_NE(reopened->get(), first->get());
  EXPECT_EQ((*first)->get("t5")->value, "v5");  // a reader held elsewhere keeps working
}

// Threads that miss on one file together share one open: every one of them gets the same
// reader (one mapping of the file), and a file that cannot be opened fails them all alike.
TEST_F(TableCacheTest, ConcurrentMissesShareOneOpen) {
  make_tables(1);
  testing::write_file(dir_.path() / "000002.sst", std::string(100, 'x'));
  TableCache cache(dir_.path(), nullptr, testing::default_bloom(), 100);
  constexpr int kThreads = 8;
  for (const std::uint64_t number : {1u, 2u}) {
    SCOPED_TRACE(number);
    std::vector<Result<std::shared_ptr<const SstReader>>> found(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        found[static_cast<std::size_t>(t)] = cache.find_table_by_number(number);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& one : found) {
      if (number == 1) {
        ASSERT_TRUE(one) << one.error().to_string();
        EXPECT_EQ(one->get(), found.front()->get());
      } else {
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().kind(), DBError::Kind::Corruption);
      }
    }
  }
  EXPECT_EQ(cache.open_count(), 1u);
}

TEST_F(TableCacheTest, EvictDropsTheFilesBlocks) {
  make_tables(2);
  const auto blocks = *block::DataBlockCache::create(1 << 20, 4);
  TableCache cache(dir_.path(), blocks, nullptr, 100);
  for (int n = 1; n <= 2; ++n) EXPECT_EQ((*cache.find_table_by_number(n))->get(fmt::format("t{}", n))->value, fmt::format("v{}", n));
  ASSERT_EQ(blocks->size(), 2u);
  cache.evict(1);
  EXPECT_EQ(blocks->size(), 1u);
  EXPECT_EQ(blocks->get({1, 0}), nullptr);
  EXPECT_NE(blocks->get({2, 0}), nullptr);
}

TEST_F(TableCacheTest, OpenFailuresAreErrorsAndRetried) {
  TableCache cache(dir_.path(), nullptr, nullptr, 100);
  const auto missing = cache.find_table_by_number(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DBError::Kind::Io);

  make_tables(1);
  const auto found = cache.find_table_by_number(1);  // nothing was cached for the failure
  ASSERT_TRUE(found) << found.error().to_string();

  testing::write_file(dir_.path() / "000002.sst", std::string(100, 'x'));
  const auto corrupt = cache.find_table_by_number(2);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().to_string(), "Corruption: bad sstable magic number");
  EXPECT_EQ(cache.table_path(7), dir_.path() / "000007.sst");
}

}  // namespace
}  // namespace zududor::engine::sst
