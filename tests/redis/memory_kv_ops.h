// MemoryKvOps: an in-memory model of the cluster's key-value operations, for tests of the
// Redis endpoint and for measuring the endpoint's own overhead.
//
// Each column family is an ordered map, split over shards by key hash. Merge appends the operand to the value (the
// string-append operator). Scan pages through a prefix in key order; its cursor is "@"
// followed by the next key to return, so a caller that forges or damages a cursor gets the
// error "malformed scan cursor" as from the cluster. A limit of 0 asks for 100 entries.
//
// get_many reads the keys one after another. write_batch applies the writes one after another
// in order, each passing the hooks under its own name ("put", "delete", "merge"): a write that
// is made to fail is not applied, and the others are, as when the cluster splits a batch and
// one part fails.
//
// Tests can make operations fail (set_fault) and hold them (set_gate) to see what the
// endpoint does with failures and slow calls, and count the calls of each operation (calls).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "network/service/kv_ops.h"

namespace zududor::network::redis_service::testing {

class MemoryKvOps final : public service::KvOps {
 public:
  // Returns the error text an operation ("put", "get", "delete", "merge", "scan",
  // "delete_by_prefix") on (cf, key or prefix) should fail with, or nothing to let it run.
  using Fault = std::function<std::optional<std::string>(std::string_view op, std::uint32_t cf, std::string_view key)>;
  // Called at the start of every operation, outside every lock (a test may block in it).
  using Gate = std::function<void(std::string_view op, std::uint32_t cf, std::string_view key)>;

  void set_fault(Fault fault) {
    std::lock_guard lock(hooks_mu_);
    fault_ = std::move(fault);
    hooked_ = fault_ || gate_;
  }
  void set_gate(Gate gate) {
    std::lock_guard lock(hooks_mu_);
    gate_ = std::move(gate);
    hooked_ = fault_ || gate_;
  }

  service::KvResult<void> put(std::uint32_t cf, std::string key, std::string value) override {
    count("put");
    return store(cf, std::move(key), std::move(value));
  }

  service::KvResult<void> put_with_ttl(std::uint32_t cf, std::string key, std::string value, std::uint64_t) override {
    return put(cf, std::move(key), std::move(value));
  }

  service::KvResult<std::optional<std::string>> get(std::uint32_t cf, std::string key) override {
    count("get");
    return read(cf, std::move(key));
  }

  std::vector<service::KvResult<std::optional<std::string>>> get_many(std::vector<service::KvKey> keys) override {
    count("get_many");
    for (std::size_t seen = largest_get_many_.load(); seen < keys.size();) {
      if (largest_get_many_.compare_exchange_weak(seen, keys.size())) break;
    }
    std::vector<service::KvResult<std::optional<std::string>>> results;
    results.reserve(keys.size());
    for (auto& [cf, key] : keys) results.push_back(read(cf, std::move(key)));
    return results;
  }

  std::vector<service::KvResult<void>> write_batch(std::vector<service::KvWrite> writes) override {
    count("write_batch");
    std::vector<service::KvResult<void>> results;
    results.reserve(writes.size());
    for (auto& [op, cf, key, value] : writes) {
      switch (op) {
        case service::KvWrite::Op::Put:
          results.push_back(store(cf, std::move(key), std::move(value)));
          break;
        case service::KvWrite::Op::Delete:
          results.push_back(erase(cf, std::move(key)));
          break;
        case service::KvWrite::Op::Merge:
          results.push_back(append(cf, std::move(key), std::move(value)));
          break;
        case service::KvWrite::Op::DeleteIfValue:
          results.push_back(erase(cf, std::move(key), value));
          break;
      }
    }
    return results;
  }

  service::KvResult<void> delete_(std::uint32_t cf, std::string key) override {
    count("delete");
    return erase(cf, std::move(key));
  }

  service::KvResult<void> merge(std::uint32_t cf, std::string key, std::string operand) override {
    count("merge");
    return append(cf, std::move(key), std::move(operand));
  }

  // The most keys one get_many was asked for.
  std::size_t largest_get_many() const { return largest_get_many_.load(); }

  // How often the endpoint called an operation ("get", "get_many", "write_batch", ...).
  std::uint64_t calls(std::string_view op) const {
    std::lock_guard lock(calls_mu_);
    const auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  service::KvResult<void> store(std::uint32_t cf, std::string key, std::string value) {
    if (auto failed = enter("put", cf, key)) return std::unexpected(std::move(*failed));
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    shard.data[cf].insert_or_assign(std::move(key), std::move(value));
    return {};
  }

  service::KvResult<std::optional<std::string>> read(std::uint32_t cf, std::string key) {
    if (auto failed = enter("get", cf, key)) return std::unexpected(std::move(*failed));
    return value(cf, key);
  }

  // Removes the key; with `only_if`, only while it holds exactly that value (a guarded delete).
  service::KvResult<void> erase(std::uint32_t cf, std::string key, std::optional<std::string> only_if = {}) {
    if (auto failed = enter("delete", cf, key)) return std::unexpected(std::move(*failed));
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    if (auto it = shard.data.find(cf); it != shard.data.end()) {
      auto entry = it->second.find(key);
      if (entry != it->second.end() && (!only_if || entry->second == *only_if)) it->second.erase(entry);
    }
    return {};
  }

  service::KvResult<void> append(std::uint32_t cf, std::string key, std::string operand) {
    if (auto failed = enter("merge", cf, key)) return std::unexpected(std::move(*failed));
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    shard.data[cf][std::move(key)] += operand;
    return {};
  }

 public:

  // Takes the next `limit` keys in order from all shards together.
  service::KvResult<service::KvScanPage> scan(std::uint32_t cf, std::string prefix, std::string cursor,
                                              std::uint64_t limit) override {
    if (auto failed = enter("scan", cf, prefix)) return std::unexpected(std::move(*failed));
    if (!cursor.empty() && (cursor.front() != '@' || !std::string_view(cursor).substr(1).starts_with(prefix))) {
      return std::unexpected(std::string("malformed scan cursor"));
    }
    if (limit == 0) limit = 100;
    const std::string start = cursor.empty() ? prefix : cursor.substr(1);
    // Up to limit + 1 candidates from each shard; the smallest limit + 1 of them decide.
    Family candidates;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      const auto family = shard.data.find(cf);
      if (family == shard.data.end()) continue;
      std::uint64_t taken = 0;
      for (auto it = family->second.lower_bound(start);
           it != family->second.end() && it->first.starts_with(prefix) && taken <= limit; ++it, ++taken) {
        candidates.emplace(it->first, it->second);
      }
    }
    service::KvScanPage page;
    for (auto& [key, value] : candidates) {
      if (page.entries.size() == limit) {
        page.next_cursor = "@" + key;
        break;
      }
      page.entries.emplace_back(key, value);
    }
    return page;
  }

  service::KvResult<std::uint32_t> delete_by_prefix(std::uint32_t cf, std::string prefix) override {
    if (auto failed = enter("delete_by_prefix", cf, prefix)) return std::unexpected(std::move(*failed));
    std::uint32_t deleted = 0;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      auto family = shard.data.find(cf);
      if (family == shard.data.end()) continue;
      auto it = family->second.lower_bound(prefix);
      while (it != family->second.end() && it->first.starts_with(prefix)) {
        it = family->second.erase(it);
        ++deleted;
      }
    }
    return deleted;
  }

  // What the model holds, for checks.
  std::optional<std::string> value(std::uint32_t cf, std::string_view key) const {
    const Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mu);
    const auto family = shard.data.find(cf);
    if (family == shard.data.end()) return std::nullopt;
    const auto it = family->second.find(key);
    if (it == family->second.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size(std::uint32_t cf) const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      if (const auto it = shard.data.find(cf); it != shard.data.end()) total += it->second.size();
    }
    return total;
  }

 private:
  using Family = std::map<std::string, std::string, std::less<>>;
  // Keys are spread over shards by hash so that concurrent callers rarely share a lock.
  struct Shard {
    mutable std::mutex mu;
    std::map<std::uint32_t, Family> data;
  };
  static constexpr std::size_t kShards = 32;

  Shard& shard_for(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
  const Shard& shard_for(std::string_view key) const { return shards_[std::hash<std::string_view>{}(key) % kShards]; }

  void count(std::string_view op) {
    std::lock_guard lock(calls_mu_);
    ++calls_[std::string(op)];
  }

  std::optional<std::string> enter(std::string_view op, std::uint32_t cf, std::string_view key) {
    if (!hooked_.load(std::memory_order_acquire)) return std::nullopt;
    Fault fault;
    Gate gate;
    {
      std::lock_guard lock(hooks_mu_);
      fault = fault_;
      gate = gate_;
    }
    if (gate) gate(op, cf, key);
    return fault ? fault(op, cf, key) : std::nullopt;
  }

  std::array<Shard, kShards> shards_;
  std::mutex hooks_mu_;
  std::atomic<bool> hooked_ = false;
  Fault fault_;
  Gate gate_;
  std::atomic<std::size_t> largest_get_many_{0};
  mutable std::mutex calls_mu_;
  std::map<std::string, std::uint64_t, std::less<>> calls_;
};

}  // namespace zududor::network::redis_service::testing
