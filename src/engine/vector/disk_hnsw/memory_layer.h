// MemoryLayer: the upper levels of a disk HNSW index, kept in memory. It holds the nodes drawn
// onto level 1 or higher, with their vectors and one neighbour list per upper level, and
// decides where a search starts: a greedy descent from the entry point (the node of the
// highest level) towards the query.
//
// A node of level L is registered with L lists, list i holding its neighbours on level i + 1.
// The index registers them empty, so a descent ends on the entry point; lists that do hold
// ids are walked. One reader-writer lock guards the whole layer.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/vector/distance.h"

namespace zududor::engine::vector::disk_hnsw {

class MemoryLayer {
 public:
  // Registers a node of `level` (replacing an earlier registration of the id); level 0 does
  // nothing. The node becomes the entry point when the layer has none or its level is higher
  // than the entry point's (a tie keeps the earlier one).
  void insert(std::uint64_t id, std::uint64_t level, std::vector<float> vector,
              std::vector<std::vector<std::uint64_t>> lists);
  // Drops the node and every mention of it in other nodes' lists. When it was the entry point,
  // the node with the most lists takes its place (the later one in map order on a tie).
  void remove(std::uint64_t id);
  // From the entry point, on each level from the top down, moves to a strictly nearer
  // neighbour while there is one. (node, its distance) where the descent ends; nothing for an
  // empty layer.
  std::optional<std::pair<std::uint64_t, float>> greedy_descent(std::span<const float> query,
                                                                DistanceMetric metric) const;

  std::optional<std::uint64_t> entry_point() const;
  std::uint64_t max_level() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::uint64_t> entry_point_;
  std::unordered_map<std::uint64_t, std::vector<std::vector<std::uint64_t>>> levels_;
  std::unordered_map<std::uint64_t, std::vector<float>> vectors_;
  std::uint64_t max_level_ = 0;
};

}  // namespace zududor::engine::vector::disk_hnsw
