// LsmBlockCache: decoded vector blocks of a vector LSM store's files, kept in memory so that a
// point read finds the block of its vector there instead of decompressing the whole block (up to
// 4096 vectors) for the one vector it wants.
//
// Entries are keyed by (file number, vector block index) and charged the block's decoded size
// plus a fixed bookkeeping share. The capacity is split evenly over a power-of-two number of
// shards (at most 16, and few enough that each shard holds kMinBlocksPerShard of the store's
// largest blocks); a key's shard comes from a hash of the whole key, so the blocks of one file
// spread over all shards. Each shard is a least-recently-used cache (sst::block::Shard). A block
// whose charge exceeds a shard's capacity is not kept, and a capacity of 0 keeps nothing.
//
// Memory: the cache holds at most its capacity, except that a shard never evicts a block a reader
// still holds (it is evicted by a later insertion once released); the store's readers hold one
// block at a time, so the excess is at most one block per concurrent reader.
//
// File numbers are never reused within a store, so an entry can only ever be found for the file
// it was read from. erase_file drops a file's entries when the file leaves the store.
//
// Threads: any thread may call anything; lookups and insertions lock one shard, erase_file each
// shard in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sst/block/shard_cache.h"
#include "engine/vector/vector_sst/vector_block.h"

namespace zududor::engine::vector {

// The store's default capacity: 256 MiB, the raw vectors of about half a million vectors of
// dimension 128, so the re-ranking reads of an index of that size come from memory once warm.
inline constexpr std::size_t kDefaultLsmBlockCacheBytes = std::size_t{256} << 20;

class LsmBlockCache {
 public:
  using Block = vector_sst::VectorBlock;

  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t entries = 0;
    std::size_t charge = 0;  // bytes charged for the entries held
  };

  static constexpr std::size_t kMaxShards = 16;
  static constexpr std::size_t kMinBlocksPerShard = 8;
  // Charged per entry on top of the block's bytes: the entry, the block object and the
  // shared pointer's control block.
  static constexpr std::size_t kEntryOverhead = 128;

  // `largest_block_bytes` is the decoded size of the largest block the store writes; it only
  // decides the shard count.
  LsmBlockCache(std::size_t capacity_bytes, std::size_t largest_block_bytes);

  // The block, now the most recently used of its shard; null when absent.
  std::shared_ptr<const Block> lookup(std::uint64_t file_number, std::uint32_t block);
  // Keeps `value` under the key (replacing any entry there), unless its charge exceeds a
  // shard's capacity.
  void insert(std::uint64_t file_number, std::uint32_t block, std::shared_ptr<const Block> value);
  // Drops every entry of the file; returns how many there were.
  std::size_t erase_file(std::uint64_t file_number);

  std::size_t capacity() const { return capacity_; }
  std::size_t shard_count() const { return shards_.size(); }
  Stats stats() const;
  static std::size_t charge_of(const Block& block) { return block.byte_size() + kEntryOverhead; }

 private:
  sst::block::Shard<Block>& shard_for(const sst::block::CacheKey& key);

  const std::size_t capacity_;
  std::vector<std::unique_ptr<sst::block::Shard<Block>>> shards_;
  unsigned shard_bits_ = 0;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace zududor::engine::vector
