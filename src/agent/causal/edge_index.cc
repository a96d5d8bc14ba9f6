/*
 * Keeps a list of edge versions per step, sorted newest first, behind a reader-writer lock. The
 * constructor establishes the order and put preserves it, which lets newest_open stop at its first
 * match and for_each deliver versions already sorted.
 */
#include "agent/causal/edge_index.h"

#include <algorithm>
#include <mutex>

namespace zududor::agent::causal {

namespace {
// Strict comparison, as the standard sort and search require; equal times count as equivalent.
bool newer(const EdgeRecord& a, const EdgeRecord& b) { return a.valid_from > b.valid_from; }

bool same_version(const EdgeRecord& r, std::uint64_t peer, CausalEdgeType type, std::uint64_t valid_from) {
  return r.peer == peer && r.edge_type == type && r.valid_from == valid_from;
}
}  // namespace

EdgeIndex::EdgeIndex(Lists lists) : lists_(std::move(lists)) {
  for (auto& [owner, list] : lists_) std::stable_sort(list.begin(), list.end(), newer);
}

void EdgeIndex::put(std::uint64_t owner, EdgeRecord record) {
  std::unique_lock lock(mutex_);
  std::vector<EdgeRecord>& list = lists_[owner];
  const auto it = std::find_if(list.begin(), list.end(), [&](const EdgeRecord& r) {
    return same_version(r, record.peer, record.edge_type, record.valid_from);
  });
  // The match has the same valid_from, so overwriting in place keeps the list sorted.
  if (it != list.end()) {
    *it = std::move(record);
    return;
  }
  // After every version at least as new: equal valid_from stay in the order added.
  const auto at = std::upper_bound(list.begin(), list.end(), record, newer);
  // With times 30, 20, 20, 10, a new 20 goes just before the 10.
  list.insert(at, std::move(record));
}

void EdgeIndex::set_valid_to(std::uint64_t owner, std::uint64_t peer, CausalEdgeType type,
                             std::uint64_t valid_from, std::uint64_t valid_to) {
  std::unique_lock lock(mutex_);
  const auto list = lists_.find(owner);
  if (list == lists_.end()) return;
  for (EdgeRecord& r : list->second) {
    if (same_version(r, peer, type, valid_from)) {
      // valid_to plays no part in the order, so nothing has to move.
      r.valid_to = valid_to;
      return;
    }
  }
}

std::optional<EdgeRecord> EdgeIndex::newest_open(std::uint64_t owner, std::uint64_t peer,
                                                 CausalEdgeType type) const {
  std::shared_lock lock(mutex_);
  const auto list = lists_.find(owner);
  if (list == lists_.end()) return std::nullopt;
  for (const EdgeRecord& r : list->second) {
    // Returns a copy, which stays usable after the lock is released.
    if (r.peer == peer && r.edge_type == type && r.valid_to == 0) return r;
  }
  return std::nullopt;
}

// visit must not call put or set_valid_to on this index, as they need the lock exclusively while
// it is held here. The record reference is only dependable during the call, so visitors copy what
// they keep.
void EdgeIndex::for_each(std::uint64_t owner, const std::function<void(const EdgeRecord&)>& visit) const {
  std::shared_lock lock(mutex_);
  const auto list = lists_.find(owner);
  if (list == lists_.end()) return;
  for (const EdgeRecord& r : list->second) visit(r);
}

}  // namespace zududor::agent::causal
