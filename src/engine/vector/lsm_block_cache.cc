/*
 * Spreads decoded blocks over separate shards, so lookup and insert touch just the shard their key
 * hashes to, while erase_file and stats walk through the shards. The constructor fixes the shard
 * list and shard_bits_ for good, so choosing a shard needs no lock.
 */
#include "engine/vector/lsm_block_cache.h"

#include <algorithm>
#include <bit>

namespace zududor::engine::vector {

LsmBlockCache::LsmBlockCache(std::size_t capacity_bytes, std::size_t largest_block_bytes) : capacity_(capacity_bytes) {
  const std::size_t block_charge = largest_block_bytes + kEntryOverhead;
  // For 256 MiB and full blocks of dimension 128, a block is charged 2130052 bytes; eight of them
  // fit 15 times, which rounds down to 8 shards of 32 MiB and shard_bits_ = 3.
  const std::size_t fitting = capacity_bytes / (kMinBlocksPerShard * block_charge);
  const std::size_t count = std::bit_floor(std::clamp<std::size_t>(fitting, 1, kMaxShards));
  shard_bits_ = static_cast<unsigned>(std::countr_zero(count));
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    shards_.push_back(std::make_unique<sst::block::Shard<Block>>(capacity_bytes / count, nullptr));
  }
}

sst::block::Shard<LsmBlockCache::Block>& LsmBlockCache::shard_for(const sst::block::CacheKey& key) {
  // With one shard the shift below would be by 64, which is undefined for a 64-bit value.
  if (shard_bits_ == 0) return *shards_.front();
  // The shard's own table picks buckets with the hash's low bits; shards take the high ones.
  const std::uint64_t hash = sst::block::CacheKeyHash{}(key);
  return *shards_[hash >> (64 - shard_bits_)];
}

std::shared_ptr<const LsmBlockCache::Block> LsmBlockCache::lookup(std::uint64_t file_number, std::uint32_t block) {
  const sst::block::CacheKey key{file_number, block};
  auto found = shard_for(key).get(key);
  (found ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void LsmBlockCache::insert(std::uint64_t file_number, std::uint32_t block, std::shared_ptr<const Block> value) {
  const sst::block::CacheKey key{file_number, block};
  auto& shard = shard_for(key);
  // Reads the block, so value must not be null, and must come before value is moved.
  const std::size_t charge = charge_of(*value);
  if (charge > shard.capacity()) return;
  shard.insert(key, std::move(value), charge);
}

std::size_t LsmBlockCache::erase_file(std::uint64_t file_number) {
  std::size_t erased = 0;
  for (const auto& shard : shards_) {
    erased += shard->erase_if([file_number](const sst::block::CacheKey& key) { return key.file_number == file_number; });
  }
  return erased;
}

LsmBlockCache::Stats LsmBlockCache::stats() const {
  Stats out{hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed), 0, 0};
  for (const auto& shard : shards_) {
    out.entries += shard->size();
    out.charge += shard->usage();
  }
  return out;
}

}  // namespace zududor::engine::vector
