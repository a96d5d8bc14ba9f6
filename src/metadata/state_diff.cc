/*
 * Derives the operations that lead from one catalogue to another by comparing them map by map. One
 * generic walk, compare, classifies each key as removed, added or changed, and the callbacks
 * passed to it append the matching operation. The order of the compare calls is the order of the
 * output, except that dropped families and unregistered nodes are collected apart and appended
 * last.
 */
#include "metadata/state_diff.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace zududor::metadata {

namespace {

// Walks the keys of both maps in ascending order: `removed(key, old)` for keys only in
// `before`, `added(key, new)` for keys only in `after`, `changed(key, old, new)` for keys in
// both with different records.
template <class Map, class Removed, class Added, class Changed>
void compare(const Map& before, const Map& after, Removed removed, Added added, Changed changed) {
  using Key = typename Map::key_type;
  // The ordered map gives ascending keys whatever the hash order of the inputs. A new slot starts
  // with two null pointers, so null means the key is absent on that side. With before {1:A, 2:B}
  // and after {2:C, 3:D} the calls are removed(1, A), changed(2, B, C), added(3, D).
  std::map<Key, std::pair<const typename Map::mapped_type*, const typename Map::mapped_type*>> keys;
  for (const auto& [key, value] : before) keys[key].first = &value;
  for (const auto& [key, value] : after) keys[key].second = &value;
  for (const auto& [key, pair] : keys) {
    const auto& [old_value, new_value] = pair;
    // Every key came from at least one side, so a null new_value implies that old_value is set.
    if (!new_value) {
      removed(key, *old_value);
    } else if (!old_value) {
      added(key, *new_value);
    } else if (!(*old_value == *new_value)) {
      changed(key, *old_value, *new_value);
    }
  }
}

}  // namespace

std::vector<MetadataOp> changes_between(const MetadataState& before, const MetadataState& after) {
  std::vector<MetadataOp> out;
  // Held back so that a consumer hears of deleted or re-placed shards before the family or node
  // they named goes away.
  std::vector<MetadataOp> dropped_families;
  std::vector<MetadataOp> unregistered_nodes;
  const auto ignore = [](const auto&...) {};

  compare(
      before.nodes, after.nodes, [&](std::uint64_t id, const NodeInfo&) { unregistered_nodes.emplace_back(ops::UnregisterNode{id}); },
      [&](std::uint64_t, const NodeInfo& node) { out.emplace_back(ops::RegisterNode{node}); },
      [&](std::uint64_t, const NodeInfo&, const NodeInfo& node) { out.emplace_back(ops::RegisterNode{node}); });

  // Passes created_at along, so the operation carries the creation time recorded in `after`.
  const auto create_family = [&](const CfMetadata& cf) {
    out.emplace_back(ops::CreateColumnFamily{cf.name, cf.cf_id, cf.options, cf.cf_type, cf.created_at});
  };
  compare(
      before.column_families, after.column_families,
      [&](const std::string& name, const CfMetadata&) { dropped_families.emplace_back(ops::DropColumnFamily{name}); },
      [&](const std::string&, const CfMetadata& cf) { create_family(cf); },
      [&](const std::string&, const CfMetadata&, const CfMetadata& cf) { create_family(cf); });

  // Deletions get a pass of their own because CreateShard is refused when it overlaps another
  // stored shard. If shards 4 and 5 were merged into 4, a single pass would send the widened 4
  // while 5 still held its range; this way DeleteShard 5 comes first.
  compare(before.shards, after.shards, [&](std::uint64_t id, const ShardInfo&) { out.emplace_back(ops::DeleteShard{id}); },
          ignore, ignore);
  compare(
      before.shards, after.shards, ignore, [&](std::uint64_t, const ShardInfo& s) { out.emplace_back(ops::CreateShard{s}); },
      [&](std::uint64_t, const ShardInfo&, const ShardInfo& s) { out.emplace_back(ops::CreateShard{s}); });

  // A single pass mixes the three kinds by name: with a new, b gone and c changed it gives create
  // a, drop b, update c.
  compare(
      before.vector_indexes, after.vector_indexes,
      [&](const std::string& name, const VectorIndexMeta&) { out.emplace_back(ops::DropVectorIndex{name}); },
      [&](const std::string&, const VectorIndexMeta& v) { out.emplace_back(ops::CreateVectorIndex{v}); },
      [&](const std::string&, const VectorIndexMeta&, const VectorIndexMeta& v) {
        out.emplace_back(ops::UpdateVectorIndex{v});
      });

  compare(
      before.graph_indexes, after.graph_indexes,
      [&](const std::string& name, const GraphIndexMeta&) { out.emplace_back(ops::DropGraphIndex{name}); },
      [&](const std::string&, const GraphIndexMeta& g) { out.emplace_back(ops::CreateGraphIndex{g}); },
      [&](const std::string&, const GraphIndexMeta&, const GraphIndexMeta& g) {
        out.emplace_back(ops::UpdateGraphIndex{g});
      });

  compare(
      before.branches, after.branches,
      [&](std::uint64_t id, const agent::BranchMeta&) { out.emplace_back(ops::DeleteBranch{id}); },
      [&](std::uint64_t, const agent::BranchMeta& b) { out.emplace_back(ops::CreateBranch{b}); },
      [&](std::uint64_t id, const agent::BranchMeta& old_branch, const agent::BranchMeta& b) {
        // Copies the old record with just the new status put in. If that equals the new record,
        // the status was the sole difference and the short operation is enough.
        agent::BranchMeta same_status = old_branch;
        same_status.status = b.status;
        if (same_status == b) {
          out.emplace_back(ops::UpdateBranchStatus{id, b.status});
        } else {
          out.emplace_back(ops::CreateBranch{b});
        }
      });

  compare(
      before.watches, after.watches, [&](std::uint64_t id, const WatchMeta&) { out.emplace_back(ops::UnregisterWatch{id}); },
      [&](std::uint64_t, const WatchMeta& w) { out.emplace_back(ops::RegisterWatch{w}); },
      [&](std::uint64_t, const WatchMeta&, const WatchMeta& w) { out.emplace_back(ops::RegisterWatch{w}); });

  // compare filled both lists in ascending key order, so appending them keeps each group sorted.
  std::move(dropped_families.begin(), dropped_families.end(), std::back_inserter(out));
  std::move(unregistered_nodes.begin(), unregistered_nodes.end(), std::back_inserter(out));
  return out;
}

}  // namespace zududor::metadata
