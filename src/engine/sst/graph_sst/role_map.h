// The input of a graph flush: for each graph role, the key-value pairs a frozen graph group
// holds, built from its memtables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/mem/memtable.h"
#include "engine/sst/graph_sst/flush.h"
#include "engine/version/merge_operator.h"

namespace zududor::engine::sst::graph_sst {

using GraphKeyValues = std::vector<std::pair<std::string, std::string>>;
using GraphRoleMap = std::unordered_map<GraphRole, GraphKeyValues>;

// Resolves each key of a role's memtables to the value a read would see, so that the graph
// SST holds live data only: the versions of a key are replayed oldest first (memtables in the
// order added, older ones first); a put sets the value, a put with an expiry sets its value
// without the expiry prefix, or removes the key once expired, a delete removes the key, and a
// merge operand (without its expiry prefix; skipped once expired) is folded into the current
// value by the role's merge operator. A merge without an operator, or one the operator
// declines, leaves the key as it was.
class GraphRoleMapBuilder {
 public:
  explicit GraphRoleMapBuilder(std::uint64_t now_ms) : now_ms_(now_ms) {}

  void add_memtable(GraphRole role, const mem::MemTable& memtable, const version::MergeOperator* merge_operator);
  // Each role's remaining pairs in key order.
  GraphRoleMap build() &&;

 private:
  using Values = std::map<std::string, std::string, std::less<>>;  // key -> current value

  void apply(Values& values, std::string_view key, const mem::MemTableEntry& entry,
             const version::MergeOperator* merge_operator) const;

  std::uint64_t now_ms_;
  std::unordered_map<GraphRole, Values> roles_;
};

// The number of pairs across all roles.
std::uint64_t count_pairs(const GraphRoleMap& roles);

}  // namespace zududor::engine::sst::graph_sst
