/*
 * Replays memtable entries into one sorted map per role, so that each key ends with the value left
 * by its puts, deletes, expiries and merges, then drains the maps into vectors. Each memtable is
 * applied on top of the state left by the previous ones, so those of one role must be added oldest
 * first. Expiry is judged against one fixed time throughout.
 */
#include "engine/sst/graph_sst/role_map.h"

#include <array>

namespace zududor::engine::sst::graph_sst {

namespace {

// The lookup takes a view without building a string, and a missing key is left alone.
template <class Map>
void erase_key(Map& values, std::string_view key) {
  if (const auto it = values.find(key); it != values.end()) values.erase(it);
}

}  // namespace

void GraphRoleMapBuilder::add_memtable(GraphRole role, const mem::MemTable& memtable,
                                       const version::MergeOperator* merge_operator) {
  // Creates the role even for an empty memtable, so it then appears in the result with no pairs.
  auto& values = roles_[role];
  // Entries come in key order, the versions of one key newest first: gather them, then
  // replay them backwards.
  std::vector<mem::MemTableEntry> versions;
  // Versions gathered as merge, merge, put are applied as put, merge, merge, so each operand finds
  // the value it builds on.
  const auto replay = [&] {
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
      apply(values, it->user_key, *it, merge_operator);
    }
    versions.clear();
  };
  for (mem::MemTableCursor cursor = memtable.iter(); cursor.valid(); cursor.next()) {
    const mem::MemTableEntry entry = cursor.entry();
    // Comparing with the first version is enough, since all gathered versions share one key.
    if (!versions.empty() && versions.front().user_key != entry.user_key) replay();
    versions.push_back(entry);
  }
  // No later key follows the last one to trigger its replay.
  replay();
}

void GraphRoleMapBuilder::apply(Values& values, std::string_view key, const mem::MemTableEntry& entry,
                                const version::MergeOperator* merge_operator) const {
  switch (entry.type) {
    case mem::ValueType::Put:
      values.insert_or_assign(std::string(key), std::string(entry.value));
      return;
    case mem::ValueType::PutWithTTL: {
      const mem::ExpiringValue stored = mem::split_expiry(entry.value);
      if (mem::is_expired(stored.expiry, now_ms_)) {
        // An expired put still hides older versions, so it must remove the key rather than be
        // skipped.
        erase_key(values, key);
      } else {
        values.insert_or_assign(std::string(key), std::string(stored.payload));
      }
      return;
    }
    case mem::ValueType::Delete:
      erase_key(values, key);
      return;
    case mem::ValueType::Merge: {
      const mem::ExpiringValue operand = mem::split_expiry(entry.value);
      // Unlike an expired put, an expired operand leaves the older value in place.
      if (merge_operator == nullptr || mem::is_expired(operand.expiry, now_ms_)) return;
      const auto it = values.find(key);
      // This view points into the map's own string, so the map must not change until the merge has
      // returned.
      const std::optional<std::string_view> existing =
          it == values.end() ? std::nullopt : std::optional<std::string_view>(it->second);
      const std::array<std::string_view, 1> operands{operand.payload};
      std::optional<std::string> merged = merge_operator->full_merge(key, existing, operands);
      if (merged) values.insert_or_assign(std::string(key), std::move(*merged));
      return;
    }
  }
}

GraphRoleMap GraphRoleMapBuilder::build() && {
  GraphRoleMap roles;
  for (auto& [role, values] : roles_) {
    GraphKeyValues& pairs = roles[role];
    pairs.reserve(values.size());
    while (!values.empty()) {
      // Map keys are const in place; extracting the node lets the key be moved instead of copied,
      // and taking the first node each time keeps key order.
      auto node = values.extract(values.begin());
      pairs.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
  }
  return roles;
}

std::uint64_t count_pairs(const GraphRoleMap& roles) {
  std::uint64_t count = 0;
  for (const auto& [role, pairs] : roles) count += pairs.size();
  return count;
}

}  // namespace zududor::engine::sst::graph_sst
