#include "engine/vector/lsm_block_cache.h"

#include <algorithm>
#include <bit>

namespace zududor::engine::vector {

namespace {

std::size_t shard_count_for(std::size_t capacity_bytes, std::size_t largest_block_bytes) {
  const std::size_t block_charge = largest_block_bytes + LsmBlockCache::kEntryOverhead;
  const std::size_t fitting = capacity_bytes / (LsmBlockCache::kMinBlocksPerShard * block_charge);
  return std::bit_floor(std::clamp<std::size_t>(fitting, 1, LsmBlockCache::kMaxShards));
}

}  // namespace

LsmBlockCache::LsmBlockCache(std::size_t capacity_bytes, std::size_t largest_block_bytes)
    : capacity_(capacity_bytes), cache_(capacity_bytes, shard_count_for(capacity_bytes, largest_block_bytes)) {}

std::shared_ptr<const LsmBlockCache::Block> LsmBlockCache::lookup(std::uint64_t file_number, std::uint32_t block) {
  auto found = cache_.get(sst::block::CacheKey{file_number, block});
  (found ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return found;
}

void LsmBlockCache::insert(std::uint64_t file_number, std::uint32_t block, std::shared_ptr<const Block> value) {
  const std::size_t charge = charge_of(*value);
  if (charge > cache_.shard_capacity()) return;
  cache_.insert(sst::block::CacheKey{file_number, block}, std::move(value), charge);
}

std::size_t LsmBlockCache::erase_file(std::uint64_t file_number) {
  return cache_.erase_if([file_number](const sst::block::CacheKey& key) { return key.file_number == file_number; });
}

LsmBlockCache::Stats LsmBlockCache::stats() const {
  return Stats{hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed), cache_.size(),
               cache_.usage()};
}

}  // namespace zududor::engine::vector
