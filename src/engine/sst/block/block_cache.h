// BlockCache: the database's cache of decoded data blocks, keyed by (file number, block
// offset) and charged by the length of each block's contents. It counts its hits, misses and
// evictions in the process-wide block cache metrics, and keeps the pool that blocks
// decompressed for it are placed in.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/sst/block/block_buffers.h"
#include "engine/sst/block/data_block.h"
#include "engine/sst/block/shard_cache.h"
#include "error/db_error.h"

namespace zududor::engine::sst::block {

template <class V>
class BlockCache : public ShardedCache<V> {
 public:
  // `shards` is rounded up to a power of two; 0 is refused (InvalidArgument).
  static Result<std::shared_ptr<BlockCache>> create(std::size_t capacity, std::size_t shards) {
    if (shards == 0) return fail(DBError::invalid_argument("block cache shard count must be at least 1"));
    return std::shared_ptr<BlockCache>(new BlockCache(capacity, shards));
  }

  using ShardedCache<V>::insert;
  void insert(std::uint64_t file_number, std::uint64_t offset, std::shared_ptr<const V> value, std::size_t charge) {
    ShardedCache<V>::insert(CacheKey{file_number, offset}, std::move(value), charge);
  }

  BlockBuffers& buffers() const { return *buffers_; }

  // Drops the blocks of a file that is gone. Nothing could hit them again (file numbers are not
  // reused), and a block viewed in a file's mapping keeps the deleted file's space on disk
  // until it is dropped. Returns how many were dropped.
  std::size_t erase_file(std::uint64_t file_number) {
    return ShardedCache<V>::erase_if([file_number](const CacheKey& key) { return key.file_number == file_number; });
  }

 private:
  BlockCache(std::size_t capacity, std::size_t shards)
      : ShardedCache<V>(capacity, shards,
                        CacheMetrics{&metrics::BLOCK_CACHE_HITS_TOTAL, &metrics::BLOCK_CACHE_MISSES_TOTAL,
                                     &metrics::BLOCK_CACHE_EVICTIONS_TOTAL}) {}

  const std::shared_ptr<BlockBuffers> buffers_ = BlockBuffers::create();
};

using DataBlockCache = BlockCache<DataBlock>;

}  // namespace zududor::engine::sst::block
