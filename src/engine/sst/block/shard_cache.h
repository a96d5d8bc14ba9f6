// A sharded least-recently-used cache of shared immutable values, charged in caller-chosen
// units (bytes for blocks, one per open table).
//
// Each shard has its own reader-writer lock, hash table and recency list. A key's shard comes
// from the high half of its hash (the low half picks the bucket inside the shard), so the blocks
// of one table spread over every shard. Where a block is cached is in memory only: nothing
// stored depends on it. Values are handed out as shared references: a hit copies no data, and a
// value stays alive while anyone holds it, also after eviction.
//
// Lookups share the lock and change nothing but a mark on the entry they hit: concurrent
// readers never wait for each other, so a reader that loses its CPU inside a lookup (likely
// when there are more reader threads than cores) delays no other reader. Only insertions and
// erasures take the lock exclusively. The recency list is therefore ordered by insertion and
// by the marks: an entry hit since eviction last passed it is moved to the front when
// eviction reaches it (its mark cleared), which keeps the least recently used order of a
// list updated on every hit for every entry that eviction looks at.
//
// Eviction runs after an insertion leaves a shard above its capacity: it walks from the least
// recently used end, at most max(8, 2 × entries) steps (one pass may only clear marks),
// removing entries that only the cache still references, moving marked entries, entries still
// in use and the entry just inserted to the front, and stops once usage fits. Values in use are never evicted, so a
// shard whose values are all in use stays above its capacity until a later insertion finds
// them released.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace zududor::engine::sst::block {

struct CacheKey {
  std::uint64_t file_number = 0;
  std::uint64_t offset = 0;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// A well-mixed 64-bit hash: the shard takes bits 32 and up, the bucket the low bits.
struct CacheKeyHash {
  std::uint64_t operator()(const CacheKey& key) const noexcept {
    std::uint64_t h = key.file_number * 0x9E3779B97F4A7C15ULL ^ std::rotl(key.offset, 29);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    return h ^ (h >> 32);
  }
};

// Process-wide counters a cache reports to; null members count nothing.
struct CacheMetrics {
  const metrics::LazyCounter* hits = nullptr;
  const metrics::LazyCounter* misses = nullptr;
  const metrics::LazyCounter* evictions = nullptr;
};

// One shard. Entries are single allocations that carry their key, their value, their place
// in the recency list and their link in a bucket chain, so a hit touches the bucket, the
// entry and its list neighbours, and nothing else.
template <class V>
class alignas(64) Shard {
 public:
  Shard(std::size_t capacity, const metrics::LazyCounter* evictions)
      : capacity_(capacity), evictions_(evictions) {
    head_.prev = &head_;
    head_.next = &head_;
  }
  ~Shard() {
    for (Entry* entry = head_.next; entry != &head_;) delete std::exchange(entry, entry->next);
  }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // The value under `key` (whose CacheKeyHash is `hash`), now marked as recently used; null
  // when absent.
  std::shared_ptr<const V> get(const CacheKey& key, std::uint64_t hash) {
    std::shared_lock lock(mu_);
    Entry* entry = *slot_of(key, hash);
    if (entry == nullptr) return nullptr;
    // Only the first hit after eviction's pass writes: repeated hits leave the line clean.
    if (!entry->referenced.load(std::memory_order_relaxed)) entry->referenced.store(true, std::memory_order_relaxed);
    return entry->value;
  }

  // Adds or replaces the value under `key` as the most recently used, then evicts while the
  // shard is above capacity.
  void insert(const CacheKey& key, std::uint64_t hash, std::shared_ptr<const V> value, std::size_t charge) {
    std::vector<std::shared_ptr<const V>> released;  // destroyed after the lock is dropped
    std::lock_guard lock(mu_);
    Entry** slot = slot_of(key, hash);
    Entry* entry = *slot;
    if (entry != nullptr) {
      usage_ -= std::min(usage_, entry->charge);
      released.push_back(std::move(entry->value));
      entry->value = std::move(value);
      entry->charge = charge;
      entry->referenced.store(false, std::memory_order_relaxed);
      usage_ += charge;
      move_to_front(entry);
    } else {
      entry = new Entry{.key = key, .hash = hash, .value = std::move(value), .charge = charge};
      *slot = entry;
      link_front(entry);
      usage_ += charge;
      if (++size_ > buckets_.size()) grow();
    }
    evict_locked(entry, released);
  }

  // Drops the entry under `key`; false when there is none.
  bool erase(const CacheKey& key, std::uint64_t hash) {
    std::shared_ptr<const V> released;
    std::lock_guard lock(mu_);
    Entry** slot = slot_of(key, hash);
    Entry* entry = *slot;
    if (entry == nullptr) return false;
    released = remove(slot);
    return true;
  }

  // Drops every entry whose key satisfies `pred`, walking the whole shard under its mutex.
  // Returns how many were dropped.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::vector<std::shared_ptr<const V>> released;  // destroyed after the lock is dropped
    std::lock_guard lock(mu_);
    for (Entry* entry = head_.next; entry != &head_;) {
      Entry* following = entry->next;
      if (pred(entry->key)) released.push_back(remove(slot_of(entry->key, entry->hash)));
      entry = following;
    }
    return released.size();
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t usage() const {
    std::shared_lock lock(mu_);
    return usage_;
  }
  std::size_t size() const {
    std::shared_lock lock(mu_);
    return size_;
  }

 private:
  static constexpr std::size_t kInitialBuckets = 16;  // a power of two, doubled as entries come

  struct Entry {
    CacheKey key;
    std::uint64_t hash = 0;  // CacheKeyHash of key
    std::shared_ptr<const V> value;
    std::size_t charge = 0;
    // Hit since eviction last passed it; set by lookups under the shared lock.
    std::atomic<bool> referenced{false};
    Entry* chain = nullptr;  // next entry of the same bucket
    Entry* prev = nullptr;   // recency list: towards the most recently used
    Entry* next = nullptr;   // recency list: towards the least recently used
  };

  // The link that holds `key`'s entry, or the null link at the end of its bucket's chain.
  Entry** slot_of(const CacheKey& key, std::uint64_t hash) {
    Entry** slot = &buckets_[hash & (buckets_.size() - 1)];
    while (*slot != nullptr && !((*slot)->key == key)) slot = &(*slot)->chain;
    return slot;
  }

  void grow() {
    std::vector<Entry*> grown(buckets_.size() * 2, nullptr);
    for (Entry* entry : buckets_) {
      while (entry != nullptr) {
        Entry* following = entry->chain;
        Entry*& bucket = grown[entry->hash & (grown.size() - 1)];
        entry->chain = bucket;
        bucket = entry;
        entry = following;
      }
    }
    buckets_.swap(grown);
  }

  void link_front(Entry* entry) {
    entry->prev = &head_;
    entry->next = head_.next;
    head_.next->prev = entry;
    head_.next = entry;
  }
  static void unlink(Entry* entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
  }
  void move_to_front(Entry* entry) {
    if (head_.next == entry) return;
    unlink(entry);
    link_front(entry);
  }

  // Unlinks the entry `slot` holds from its bucket and the recency list, frees it, and hands
  // its value back.
  std::shared_ptr<const V> remove(Entry** slot) {
    Entry* entry = *slot;
    *slot = entry->chain;
    unlink(entry);
    usage_ -= std::min(usage_, entry->charge);
    --size_;
    std::shared_ptr<const V> value = std::move(entry->value);
    delete entry;
    return value;
  }

  // `inserted` is the entry just added or replaced: the most recently used, it stays even
  // when the marked entries moved to the front ahead of it leave it at the tail.
  void evict_locked(Entry* inserted, std::vector<std::shared_ptr<const V>>& released) {
    if (usage_ <= capacity_) return;
    const std::size_t steps = std::max<std::size_t>(8, 2 * size_);
    for (std::size_t i = 0; i < steps && head_.prev != &head_; ++i) {
      Entry* tail = head_.prev;
      // Only this shard hands out new references, under the lock, which this walk holds
      // exclusively: a count of 1 stays 1, and no lookup sets a mark meanwhile.
      if (tail == inserted || tail->referenced.load(std::memory_order_relaxed)) {
        tail->referenced.store(false, std::memory_order_relaxed);
        move_to_front(tail);
      } else if (tail->value.use_count() == 1) {
        released.push_back(remove(slot_of(tail->key, tail->hash)));
        if (evictions_ != nullptr) evictions_->inc();
      } else {
        move_to_front(tail);
      }
      if (usage_ <= capacity_) break;
    }
  }

  mutable std::shared_mutex mu_;
  Entry head_;  // recency list sentinel: head_.next is the most recently used
  std::vector<Entry*> buckets_ = std::vector<Entry*>(kInitialBuckets, nullptr);
  std::size_t size_ = 0;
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
    const std::uint64_t hash = CacheKeyHash{}(key);
    auto value = shard_for(hash).get(key, hash);
    const metrics::LazyCounter* counter = value ? metrics_.hits : metrics_.misses;
    if (counter != nullptr) counter->inc();
    return value;
  }
  void insert(const CacheKey& key, std::shared_ptr<const V> value, std::size_t charge) {
    const std::uint64_t hash = CacheKeyHash{}(key);
    shard_for(hash).insert(key, hash, std::move(value), charge);
  }
  bool erase(const CacheKey& key) {
    const std::uint64_t hash = CacheKeyHash{}(key);
    return shard_for(hash).erase(key, hash);
  }
  // Drops every entry whose key satisfies `pred`, one shard at a time; a walk over the whole
  // cache, meant for rare events such as a file's deletion.
  template <class Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t erased = 0;
    for (const auto& shard : shards_) erased += shard->erase_if(pred);
    return erased;
  }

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
  Shard<V>& shard_for(std::uint64_t hash) const { return *shards_[(hash >> 32) & mask_]; }

  std::vector<std::unique_ptr<Shard<V>>> shards_;
  std::size_t mask_ = 0;
  CacheMetrics metrics_;
};

}  // namespace zududor::engine::sst::block
