// MemoryKvOps: an in-memory model of the cluster's key-value operations, for tests of the
// Redis endpoint and for measuring the endpoint's own overhead.
//
// Each column family is an ordered map. Merge appends the operand to the value (the
// string-append operator). Scan pages through a prefix in key order; its cursor is "@"
// followed by the next key to return, so a caller that forges or damages a cursor gets the
// error "malformed scan cursor" as from the cluster. A limit of 0 asks for 100 entries.
//
// Tests can make operations fail (set_fault) and hold them (set_gate) to see what the
// endpoint does with failures and slow calls.
#pragma once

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
  // Called at the start of every operation, outside the lock (a test may block in it).
  using Gate = std::function<void(std::string_view op, std::uint32_t cf, std::string_view key)>;

  void set_fault(Fault fault) {
    std::unique_lock lock(mu_);
    fault_ = std::move(fault);
  }
  void set_gate(Gate gate) {
    std::unique_lock lock(mu_);
    gate_ = std::move(gate);
  }

  service::KvResult<void> put(std::uint32_t cf, std::string key, std::string value) override {
    if (auto failed = enter("put", cf, key)) return std::unexpected(std::move(*failed));
    std::unique_lock lock(mu_);
    data_[cf].insert_or_assign(std::move(key), std::move(value));
    return {};
  }

  service::KvResult<void> put_with_ttl(std::uint32_t cf, std::string key, std::string value, std::uint64_t) override {
    return put(cf, std::move(key), std::move(value));
  }

  service::KvResult<std::optional<std::string>> get(std::uint32_t cf, std::string key) override {
    if (auto failed = enter("get", cf, key)) return std::unexpected(std::move(*failed));
    std::shared_lock lock(mu_);
    return find(cf, key);
  }

  service::KvResult<void> delete_(std::uint32_t cf, std::string key) override {
    if (auto failed = enter("delete", cf, key)) return std::unexpected(std::move(*failed));
    std::unique_lock lock(mu_);
    if (auto it = data_.find(cf); it != data_.end()) it->second.erase(key);
    return {};
  }

  service::KvResult<void> merge(std::uint32_t cf, std::string key, std::string operand) override {
    if (auto failed = enter("merge", cf, key)) return std::unexpected(std::move(*failed));
    std::unique_lock lock(mu_);
    data_[cf][std::move(key)] += operand;
    return {};
  }

  service::KvResult<service::KvScanPage> scan(std::uint32_t cf, std::string prefix, std::string cursor,
                                              std::uint64_t limit) override {
    if (auto failed = enter("scan", cf, prefix)) return std::unexpected(std::move(*failed));
    if (!cursor.empty() && (cursor.front() != '@' || !std::string_view(cursor).substr(1).starts_with(prefix))) {
      return std::unexpected(std::string("malformed scan cursor"));
    }
    if (limit == 0) limit = 100;
    std::shared_lock lock(mu_);
    service::KvScanPage page;
    const auto family = data_.find(cf);
    if (family == data_.end()) return page;
    auto it = family->second.lower_bound(cursor.empty() ? prefix : cursor.substr(1));
    for (; it != family->second.end() && it->first.starts_with(prefix); ++it) {
      if (page.entries.size() == limit) {
        page.next_cursor = "@" + it->first;
        break;
      }
      page.entries.emplace_back(it->first, it->second);
    }
    return page;
  }

  service::KvResult<std::uint32_t> delete_by_prefix(std::uint32_t cf, std::string prefix) override {
    if (auto failed = enter("delete_by_prefix", cf, prefix)) return std::unexpected(std::move(*failed));
    std::unique_lock lock(mu_);
    std::uint32_t deleted = 0;
    if (auto family = data_.find(cf); family != data_.end()) {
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
    std::shared_lock lock(mu_);
    return find(cf, key);
  }
  std::size_t size(std::uint32_t cf) const {
    std::shared_lock lock(mu_);
    const auto it = data_.find(cf);
    return it == data_.end() ? 0 : it->second.size();
  }

 private:
  std::optional<std::string> enter(std::string_view op, std::uint32_t cf, std::string_view key) {
    Fault fault;
    Gate gate;
    {
      std::shared_lock lock(mu_);
      fault = fault_;
      gate = gate_;
    }
    if (gate) gate(op, cf, key);
    return fault ? fault(op, cf, key) : std::nullopt;
  }

  std::optional<std::string> find(std::uint32_t cf, std::string_view key) const {
    const auto family = data_.find(cf);
    if (family == data_.end()) return std::nullopt;
    const auto it = family->second.find(key);
    if (it == family->second.end()) return std::nullopt;
    return it->second;
  }

  mutable std::shared_mutex mu_;
  std::map<std::uint32_t, std::map<std::string, std::string, std::less<>>> data_;
  Fault fault_;
  Gate gate_;
};

}  // namespace zududor::network::redis_service::testing
