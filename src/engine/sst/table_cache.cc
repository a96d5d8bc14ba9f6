#include "engine/sst/table_cache.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace zududor::engine::sst {

namespace {

constexpr std::size_t kMaxShards = 16;
constexpr std::size_t kReadersPerShard = 64;

std::size_t reader_capacity(int max_open_files) {
  return max_open_files > 0 ? static_cast<std::size_t>(max_open_files) : std::numeric_limits<std::size_t>::max();
}

// Enough shards to spread lock traffic, few enough that each keeps a useful share of the bound.
std::size_t reader_shards(int max_open_files) {
  if (max_open_files <= 0) return kMaxShards;
  const std::size_t wanted = static_cast<std::size_t>(max_open_files) / kReadersPerShard;
  return std::clamp<std::size_t>(std::bit_floor(std::max<std::size_t>(wanted, 1)), 1, kMaxShards);
}

}  // namespace

TableCache::TableCache(std::filesystem::path dir, std::shared_ptr<block::DataBlockCache> block_cache,
                       std::shared_ptr<const util::FilterPolicy> filter_policy, int max_open_files)
    : dir_(std::move(dir)),
      block_cache_(std::move(block_cache)),
      filter_policy_(std::move(filter_policy)),
      readers_(reader_capacity(max_open_files), reader_shards(max_open_files)) {}

Result<std::shared_ptr<const SstReader>> TableCache::find_table_by_number(std::uint64_t number) const {
  const block::CacheKey key{number, 0};
  if (auto reader = readers_.get(key)) return reader;
  std::promise<Opened> promise;
  {
    std::unique_lock lock(opening_mutex_);
    if (const auto it = opening_.find(number); it != opening_.end()) {
      const std::shared_future<Opened> pending = it->second;
      lock.unlock();
      return pending.get();
    }
    // An open that finished since the lookup above put its reader in first, then left.
    if (auto reader = readers_.get(key)) return reader;
    opening_.emplace(number, promise.get_future().share());
  }
  // Leaves `opening_` however the open ends; an exception breaks the promise for the waiters.
  struct Done {
    const TableCache& cache;
    std::uint64_t number;
    ~Done() {
      std::lock_guard lock(cache.opening_mutex_);
      cache.opening_.erase(number);
    }
  };
  Opened opened = [&]() -> Opened {
    const Done done{*this, number};
    Opened reader = SstReader::open(table_path(number), number, block_cache_, filter_policy_);
    if (reader) readers_.insert(key, *reader, 1);
    return reader;
  }();
  promise.set_value(opened);
  return opened;
}

void TableCache::evict(std::uint64_t number) const {
  readers_.erase(block::CacheKey{number, 0});
  if (block_cache_) block_cache_->erase_file(number);
}

}  // namespace zududor::engine::sst
