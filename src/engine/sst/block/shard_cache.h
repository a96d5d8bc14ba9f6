// A sharded least-recently-used cache of shared immutable values, charged in caller-chosen
// units (bytes for blocks, one per open table).
//
// Each shard has its own mutex, map and recency list; a key's shard is (offset rotated left
// by 17 bits, XOR file number) AND (shards - 1). Values are handed out as shared references:
// a hit copies no data, and a value stays alive while anyone holds it, also after eviction.
//
// Eviction runs after an insertion leaves a shard above its capacity: it walks from the least
// recently used end, at most max(8, entries) steps, removing entries that only the cache still
// references and moving entries still in use to the front, and stops once usage fits. Values
// in use are never evicted, so a shard whose values are all in use stays above its capacity
// until a later insertion finds them released.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "metrics/metrics.h"

namespace zududor::engine::sst::block {

struct CacheKey {
  std::uint64_t file_number = 0;
  std::uint64_t offset = 0;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept {
    std::uint64_t h = key.file_number * 0x9E3779B97F4A7C15ULL ^ std::rotl(key.offset, 29);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Process-wide counters a cache reports to; null members count nothing.
struct CacheMetrics {
  const metrics::LazyCounter* hits = nullptr;
  const metrics::LazyCounter* misses = nullptr;
  const metrics::LazyCounter* evictions = nullptr;
};

template <class V>
class alignas(64) Shard {
 public:
  Shard(std::size_t capacity, const metrics::LazyCounter* evictions) : capacity_(capacity), evictions_(evictions) {}
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // The value under `key`, now the most recently used; null when absent.
  std::shared_ptr<const V> get(const CacheKey& key) {
    std::lock_guard lock(mu_);
    const auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->value;
  }

  // Adds or replaces the value under `key` as the most recently used, then evicts while the
  // shard is above capacity.
  void insert(const CacheKey& key, std::shared_ptr<const V> value, std::size_t charge) {
    std::vector<std::shared_ptr<const V>> released;  // destroyed after the lock is dropped
    std::lock_guard lock(mu_);
    if (const auto it = map_.find(key); it != map_.end()) {
      Entry& entry = *it->second;
      usage_ -= std::min(usage_, entry.charge);
      released.push_back(std::move(entry.value));
      entry.value = std::move(value);
      entry.charge = charge;
      usage_ += charge;
      lru_.splice(lru_.begin(), lru_, it->second);
    } else {
      lru_.push_front(Entry{key, std::move(value), charge});
      map_.emplace(key, lru_.begin());
      usage_ += charge;
    }
    evict_locked(released);
  }

  // Drops the entry under `key`; false when there is none.
  bool erase(const CacheKey& key) {
    std::shared_ptr<const V> released;
    std::lock_guard lock(mu_);
    const auto it = map_.find(key);
    if (it == map_.end()) return false;
    usage_ -= std::min(usage_, it->second->charge);
    released = std::move(it->second->value);
    lru_.erase(it->second);
    map_.erase(it);
    return true;
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t usage() const {
    std::lock_guard lock(mu_);
    return usage_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  struct Entry {
    CacheKey key;
    std::shared_ptr<const V> value;
    std::size_t charge;
  };

  void evict_locked(std::vector<std::shared_ptr<const V>>& released) {
    if (usage_ <= capacity_) return;
    const std::size_t steps = std::max<std::size_t>(8, map_.size());
    for (std::size_t i = 0; i < steps && !lru_.empty(); ++i) {
      const auto tail = std::prev(lru_.end());
      // Only this shard hands out new references, under the mutex: a count of 1 stays 1.
      if (tail->value.use_count() == 1) {
        usage_ -= std::min(usage_, tail->charge);
        released.push_back(std::move(tail->value));
        map_.erase(tail->key);
        lru_.erase(tail);
        if (evictions_ != nullptr) evictions_->inc();
      } else {
        lru_.splice(lru_.begin(), lru_, tail);
      }
      if (usage_ <= capacity_) break;
    }
  }

  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<CacheKey, typename std::list<Entry>::iterator, CacheKeyHash> map_;
  std::size_t usage_ = 0;
  const std::size_t capacity_;
  const metrics::LazyCounter* evictions_;
};

template <class V>
class ShardedCache {
 public:
  // `shard_count` (at least 1) is rounded up to a power of two; each shard gets capacity >>
  // log2(rounded count).
  ShardedCache(std::size_t capacity, std::size_t shard_count, CacheMetrics metrics = {}) : metrics_(metrics) {
    const std::size_t count = std::bit_ceil(std::max<std::size_t>(shard_count, 1));
    mask_ = count - 1;
    const std::size_t per_shard = capacity >> std::countr_zero(count);
    shards_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard<V>>(per_shard, metrics.evictions));
  }

  std::shared_ptr<const V> get(const CacheKey& key) const {
    auto value = shard_for(key).get(key);
    const metrics::LazyCounter* counter = value ? metrics_.hits : metrics_.misses;
    if (counter != nullptr) counter->inc();
    return value;
  }
  void insert(const CacheKey& key, std::shared_ptr<const V> value, std::size_t charge) {
    shard_for(key).insert(key, std::move(value), charge);
  }
  bool erase(const CacheKey& key) { return shard_for(key).erase(key); }

  std::size_t shard_count() const { return shards_.size(); }
  std::size_t shard_capacity() const { return shards_.front()->capacity(); }
  std::size_t usage() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) total += shard->usage();
    return total;
  }
  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) total += shard->size();
    return total;
  }

 private:
  Shard<V>& shard_for(const CacheKey& key) const {
    return *shards_[(std::rotl(key.offset, 17) ^ key.file_number) & mask_];
  }

  std::vector<std::unique_ptr<Shard<V>>> shards_;
  std::size_t mask_ = 0;
  CacheMetrics metrics_;
};

}  // namespace zududor::engine::sst::block
