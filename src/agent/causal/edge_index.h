// EdgeIndex: the edge versions of the causal graph seen from one end (the source for the
// outgoing index, the destination for the incoming one), held in memory for the queries.
//
// Each step's list is ordered by valid_from, newest first; versions with equal valid_from
// keep the order in which they were added. Safe for concurrent use: readers share a lock,
// changes take it exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "agent/causal/edge.h"

namespace zududor::agent::causal {

class EdgeIndex {
 public:
  using Lists = std::unordered_map<std::uint64_t, std::vector<EdgeRecord>>;

  EdgeIndex() = default;
  // An index over lists in any order; each is sorted (stably) newest first.
  explicit EdgeIndex(Lists lists);

  // Adds the version to the owner's list; a version with the same peer, type and valid_from
  // is replaced where it stands.
  void put(std::uint64_t owner, EdgeRecord record);
  // Sets valid_to of the owner's version (peer, type, valid_from), if it is there.
  void set_valid_to(std::uint64_t owner, std::uint64_t peer, CausalEdgeType type, std::uint64_t valid_from,
                    std::uint64_t valid_to);
  // The first open version (valid_to 0) to `peer` with the type, in list order.
  std::optional<EdgeRecord> newest_open(std::uint64_t owner, std::uint64_t peer, CausalEdgeType type) const;
  // Calls `visit` with every version of the owner's list, in list order, under the read lock.
  void for_each(std::uint64_t owner, const std::function<void(const EdgeRecord&)>& visit) const;

 private:
  mutable std::shared_mutex mutex_;
  Lists lists_;  // guarded by mutex_
};

}  // namespace zududor::agent::causal
