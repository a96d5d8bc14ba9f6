// Test access to HnswIndex internals (a friend of the index).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/vector/hnsw.h"

namespace zududor::engine::vector {

struct HnswInternals {
  static void decide_links_by_full_selection(HnswIndex& idx) { idx.decide_links_incrementally_ = false; }
  static void walk_without_look_ahead(HnswIndex& idx) { idx.look_ahead_in_inserts_ = false; }
  // An index whose node storage grows in chunks of about `chunk_bytes` (at least two nodes each).
  static std::unique_ptr<HnswIndex> create_with_chunk_bytes(const HnswConfig& config, std::size_t chunk_bytes) {
    return std::unique_ptr<HnswIndex>(new HnswIndex(config, chunk_bytes));
  }
  static std::size_t nodes_per_chunk(const HnswIndex& idx) { return idx.blocks_.blocks_per_chunk(); }
  // Every live node's links, by id, per layer.
  static std::map<std::uint64_t, std::vector<std::vector<std::uint64_t>>> links(const HnswIndex& idx) {
    std::map<std::uint64_t, std::vector<std::vector<std::uint64_t>>> out;
    for (HnswIndex::Slot s = 0; s < idx.slot_count_; ++s) {
      if (!idx.live(s)) continue;
      auto& lists = out[idx.id_word(s)];
      for (std::size_t layer = 0; layer <= idx.level(s); ++layer) {
        const HnswIndex::Slot* l = idx.list(s, layer);
        auto& ids = lists.emplace_back();
        for (std::size_t i = 0; i < l[0]; ++i) ids.push_back(idx.id_word(l[1 + i]));
      }
    }
    return out;
  }
};

}  // namespace zududor::engine::vector
