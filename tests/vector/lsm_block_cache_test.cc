// The decoded-block cache of the vector LSM store: what it keeps and for how long on its own,
// then through the store: cached reads answer as uncached ones, the blocks of files a compaction
// replaced leave it, it stays within its capacity, and readers run beside flushes and merges.
#include "engine/vector/lsm_block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "engine/vector/lsm_store.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

using test_util::TempDir;
using Vec = std::vector<float>;
using Block = vector_sst::VectorBlock;

// A decoded block of `count` vectors of dimension `dim`, ids from `first_id`.
std::shared_ptr<const Block> make_block(std::uint32_t count, std::uint32_t dim, std::uint64_t first_id = 0) {
  vector_sst::VectorBlockBuilder builder(dim);
  for (std::uint32_t i = 0; i < count; ++i) builder.add(first_id + i, Vec(dim, static_cast<float>(first_id + i)));
  auto block = Block::from_bytes(std::move(builder).finish(), dim);
  EXPECT_TRUE(block);
  return std::make_shared<const Block>(std::move(*block));
}

TEST(LsmBlockCacheTest, KeepsBlocksByFileAndIndexAndDropsAFileWhole) {
  const auto block = make_block(4, 8);
  LsmBlockCache cache(std::size_t{1} << 20, block->byte_size());
  EXPECT_EQ(cache.lookup(1, 0), nullptr);
  cache.insert(1, 0, block);
  cache.insert(1, 1, make_block(4, 8, 4));
  cache.insert(2, 0, make_block(4, 8, 8));
  EXPECT_EQ(cache.lookup(1, 0), block);  // the very block, no copy
  EXPECT_EQ(cache.lookup(1, 1)->id_at(0), 4u);
  EXPECT_EQ(cache.lookup(2, 0)->id_at(0), 8u);
  EXPECT_EQ(cache.lookup(2, 1), nullptr);
  auto stats = cache.stats();
  EXPECT_EQ(stats.hits, 3u);
  EXPECT_EQ(stats.misses, 2u);
  EXPECT_EQ(stats.entries, 3u);
  EXPECT_EQ(stats.charge, 3 * LsmBlockCache::charge_of(*block));

  EXPECT_EQ(cache.erase_file(1), 2u);
  EXPECT_EQ(cache.lookup(1, 0), nullptr);
  EXPECT_EQ(cache.lookup(1, 1), nullptr);
  EXPECT_NE(cache.lookup(2, 0), nullptr);
  EXPECT_EQ(cache.stats().entries, 1u);
  EXPECT_EQ(cache.erase_file(1), 0u);
}

TEST(LsmBlockCacheTest, NeverHoldsMoreThanItsCapacity) {
  const auto sample = make_block(16, 16);
  const std::size_t charge = LsmBlockCache::charge_of(*sample);
  struct Case {
    std::size_t capacity;
    std::size_t shards;  // expected
  };
  for (const Case c : {Case{0, 1}, Case{charge - 1, 1}, Case{5 * charge, 1}, Case{8 * 2 * charge, 2},
                       Case{8 * 40 * charge, 16}}) {
    LsmBlockCache cache(c.capacity, sample->byte_size());
    EXPECT_EQ(cache.shard_count(), c.shards) << c.capacity;
    for (std::uint64_t file = 1; file <= 100; ++file) {
      for (std::uint32_t b = 0; b < 16; ++b) {
        cache.insert(file, b, make_block(16, 16));  // released at once: evictable
        ASSERT_LE(cache.stats().charge, c.capacity) << c.capacity;
      }
    }
    const auto stats = cache.stats();
    // Each shard fills up to its share (less at most one block), so the cache is used, not
    // merely bounded.
    const std::size_t share = c.capacity / c.shards;
    EXPECT_EQ(stats.entries, c.shards * (share / charge)) << c.capacity;
  }
  // The most recently used blocks are the ones kept.
  LsmBlockCache cache(5 * charge, sample->byte_size());
  for (std::uint32_t b = 0; b < 5; ++b) cache.insert(1, b, make_block(16, 16));
  ASSERT_NE(cache.lookup(1, 0), nullptr);
  cache.insert(1, 5, make_block(16, 16));
  EXPECT_NE(cache.lookup(1, 0), nullptr);
  EXPECT_EQ(cache.lookup(1, 1), nullptr);
}

// ---- through the store ----

constexpr std::uint32_t kDim = 4;

VectorLsmConfig store_config(std::size_t cache_bytes, std::uint64_t flush_threshold = 1u << 30,
                             std::size_t level_file_limit = 4) {
  VectorLsmConfig config;
  config.flush_threshold = flush_threshold;
  config.dim = kDim;
  config.code_len = 2;
  config.level_file_limit = level_file_limit;
  config.block_cache_bytes = cache_bytes;
  return config;
}

Vec vector_of(std::uint64_t id, std::uint64_t generation) {
  return {static_cast<float>(id), static_cast<float>(generation), 0.5f, -1};
}

// Writes ids [0, n) at `generation` in batches of `batch`, then flushes.
void write_all(VectorLsmStore& store, std::uint64_t n, std::uint64_t generation) {
  VectorWriteBatch batch;
  for (std::uint64_t id = 0; id < n; ++id) ASSERT_TRUE(batch.insert_vector("", id, vector_of(id, generation)));
  ASSERT_TRUE(store.apply_batch(batch));
  ASSERT_TRUE(store.flush());
}

TEST(LsmBlockCacheTest, CachedReadsAnswerAsUncachedOnes) {
  TempDir dir;
  auto cached = *VectorLsmStore::create(dir.path() / "cached", "idx", store_config(kDefaultLsmBlockCacheBytes));
  auto uncached = *VectorLsmStore::create(dir.path() / "uncached", "idx", store_config(0));
  // Two files of several blocks each; the second rewrites every third id and deletes some.
  for (auto* store : {cached.get(), uncached.get()}) {
    write_all(*store, 10000, 1);
    VectorWriteBatch batch;
    for (std::uint64_t id = 0; id < 12000; id += 3) ASSERT_TRUE(batch.insert_vector("", id, vector_of(id, 2)));
    for (std::uint64_t id = 1; id < 12000; id += 7) ASSERT_TRUE(batch.delete_vector("", id));
    ASSERT_TRUE(store->apply_batch(batch));
    ASSERT_TRUE(store->flush());
  }
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> pick(0, 12500);
  for (int round = 0; round < 3; ++round) {
    for (int query = 0; query < 50; ++query) {
      std::vector<std::uint64_t> ids(40);
      for (auto& id : ids) id = pick(rng);
      const auto want = uncached->get_vectors(ids);
      const auto got = cached->get_vectors(ids);
      ASSERT_TRUE(want && got);
      ASSERT_EQ(*got, *want);
      for (const auto& [id, v] : *got) ASSERT_EQ(v, vector_of(id, id % 3 == 0 ? 2 : 1)) << id;
    }
  }
  const auto stats = cached->block_cache().stats();
  EXPECT_EQ(stats.misses, 4u);  // each block (three in the first file, one in the second) read once
  EXPECT_EQ(stats.entries, 4u);
  EXPECT_GT(stats.hits, 100u);
  EXPECT_EQ(uncached->block_cache().stats().entries, 0u);
}

TEST(LsmBlockCacheTest, BlocksOfReplacedFilesLeaveTheCache) {
  TempDir dir;
  auto store = *VectorLsmStore::create(dir.path(), "idx", store_config(kDefaultLsmBlockCacheBytes));
  write_all(*store, 5000, 1);  // file 1: two blocks
  write_all(*store, 3000, 2);  // file 2: one block, newer for ids below 3000
  const std::vector<std::uint64_t> ids = {1, 2999, 3000, 4999};
  ASSERT_EQ(store->get_vectors(ids)->size(), 4u);
  const auto& cache = store->block_cache();
  EXPECT_EQ(cache.stats().entries, 3u);  // file 2's block and both of file 1's

  ASSERT_TRUE(store->compact());  // file 3 replaces both
  ASSERT_EQ(store->level_file_numbers().back(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(cache.stats().entries, 0u);
  // Newer data read through the new file, cached under its own number.
  write_all(*store, 2000, 3);  // file 4
  const auto found = store->get_vectors(ids);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::pair<std::uint64_t, Vec>>{
                        {1, vector_of(1, 3)}, {2999, vector_of(2999, 2)}, {3000, vector_of(3000, 1)}, {4999, vector_of(4999, 1)}}));
  EXPECT_EQ(cache.stats().entries, 3u);  // file 4's block, and file 3's two
}

TEST(LsmBlockCacheTest, AStoreReadsCorrectlyThroughACacheSmallerThanItsData) {
  TempDir dir;
  // Room for about three of the file's seven blocks of 4096 vectors of 4 floats (98 KiB each).
  constexpr std::size_t kCapacity = 300 << 10;
  auto store = *VectorLsmStore::create(dir.path(), "idx", store_config(kCapacity));
  write_all(*store, 7 * 4096, 1);
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::uint64_t> pick(0, 7 * 4096 - 1);
  for (int query = 0; query < 200; ++query) {
    std::vector<std::uint64_t> ids(8);
    for (auto& id : ids) id = pick(rng);
    const auto got = store->get_vectors(ids);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), ids.size());
    for (const auto& [id, v] : *got) ASSERT_EQ(v, vector_of(id, 1));
    ASSERT_LE(store->block_cache().stats().charge, kCapacity);
  }
  const auto stats = store->block_cache().stats();
  EXPECT_GT(stats.hits, 0u);
  EXPECT_GT(stats.entries, 0u);
}

TEST(LsmBlockCacheTest, ReadersSeeNoStaleVectorsWhileFilesFlushAndMerge) {
  TempDir dir;
  // Small blocks and a small cache, so reads miss, insert and evict while files come and go: a
  // flush writes a block of 1500 vectors (36 KiB), a merge one of 3000.
  constexpr std::size_t kCapacity = 128 << 10;
  constexpr int kReaders = 3;
  auto store = *VectorLsmStore::create(dir.path(), "idx", store_config(kCapacity, 1500, 2));
  constexpr std::uint64_t kIds = 3000;
  const int generations = std::getenv("ZUDUDOR_STRESS") ? 60 : 8;
  write_all(*store, kIds, 0);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      std::uniform_int_distribution<std::uint64_t> pick(0, kIds - 1);
      // A later read never sees an older generation than an earlier one did.
      std::vector<std::uint64_t> seen(kIds, 0);
      while (!done.load()) {
        std::vector<std::uint64_t> ids(16);
        for (auto& id : ids) id = pick(rng);
        const auto got = store->get_vectors(ids);
        if (!got || got->size() != ids.size()) {
          ++failures;
          continue;
        }
        for (const auto& [id, v] : *got) {
          const auto generation = static_cast<std::uint64_t>(v[1]);
          if (v != vector_of(id, generation) || generation < seen[id]) ++failures;
          seen[id] = generation;
        }
      }
    });
  }
  for (int g = 1; g <= generations; ++g) {
    // Batches of 500 fill the buffer to the flush threshold, so writes flush and merge.
    for (std::uint64_t start = 0; start < kIds; start += 500) {
      VectorWriteBatch batch;
      for (std::uint64_t id = start; id < start + 500; ++id) ASSERT_TRUE(batch.insert_vector("", id, vector_of(id, g)));
      ASSERT_TRUE(store->apply_batch(batch));
    }
    if (g % 3 == 0) ASSERT_TRUE(store->compact());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto all = store->scan_all_vectors();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kIds);
  for (const auto& [id, v] : *all) EXPECT_EQ(v, vector_of(id, generations));
  // Blocks a reader held while an insertion evicted may still be counted: one per reader.
  const std::size_t largest = LsmBlockCache::kEntryOverhead + 4 + 3000 * (8 + 4 * kDim);
  EXPECT_LE(store->block_cache().stats().charge, kCapacity + kReaders * largest);
}

}  // namespace
}  // namespace zududor::engine::vector
