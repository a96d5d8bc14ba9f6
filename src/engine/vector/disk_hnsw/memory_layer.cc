/*
 * Maintains the upper-level nodes and the single entry point from which a search descends. Insert
 * and remove take the lock exclusively and keep `entry_point_` and `max_level_` in step, while the
 * descent reads all of it under a shared lock.
 */
#include "engine/vector/disk_hnsw/memory_layer.h"

#include <algorithm>
#include <mutex>

namespace zududor::engine::vector::disk_hnsw {

void MemoryLayer::insert(std::uint64_t id, std::uint64_t level, std::vector<float> vector,
                         std::vector<std::vector<std::uint64_t>> lists) {
  if (level == 0) return;
  std::unique_lock lock(mutex_);
  levels_.insert_or_assign(id, std::move(lists));
  vectors_.insert_or_assign(id, std::move(vector));
  // An empty layer is tested by the entry point, not by the level.
  if (!entry_point_ || max_level_ < level) {
    entry_point_ = id;
    max_level_ = level;
  }
}

void MemoryLayer::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  levels_.erase(id);
  vectors_.erase(id);
  // Links are not indexed in reverse, so each removal scans all lists of all nodes.
  for (auto& [node, lists] : levels_) {
    for (auto& list : lists) std::erase(list, id);
  }
  if (entry_point_ != id) return;
  entry_point_.reset();
  // Zero lets the first node scanned win, and is what an emptied layer reports.
  max_level_ = 0;
  for (const auto& [node, lists] : levels_) {
    if (!entry_point_ || lists.size() >= max_level_) {
      entry_point_ = node;
      max_level_ = lists.size();
    }
  }
}

std::optional<std::pair<std::uint64_t, float>> MemoryLayer::greedy_descent(std::span<const float> query,
                                                                           DistanceMetric metric) const {
  std::shared_lock lock(mutex_);
  if (!entry_point_ || vectors_.empty()) return std::nullopt;
  const auto entry = vectors_.find(*entry_point_);
  if (entry == vectors_.end()) return std::nullopt;
  std::uint64_t current = *entry_point_;
  float best = metric.distance(query, entry->second);
  // `level` is unsigned, so the loop must stop at 1; level L is list L - 1.
  for (std::uint64_t level = max_level_; level >= 1; --level) {
    for (;;) {
      const auto node = levels_.find(current);
      if (node == levels_.end() || node->second.size() < level) break;
      std::optional<std::uint64_t> nearer;
      for (const std::uint64_t neighbor : node->second[level - 1]) {
        const auto vector = vectors_.find(neighbor);
        if (vector == vectors_.end()) continue;
        const float d = metric.distance(query, vector->second);
        // Requiring a strictly smaller distance makes the descent finish: equal neighbours that
        // name each other cannot bounce it back and forth.
        if (best > d) {
          best = d;
          nearer = neighbor;
        }
      }
      if (!nearer) break;
      current = *nearer;
    }
  }
  return std::pair{current, best};
}

std::optional<std::uint64_t> MemoryLayer::entry_point() const {
  std::shared_lock lock(mutex_);
  return entry_point_;
}

std::uint64_t MemoryLayer::max_level() const {
  std::shared_lock lock(mutex_);
  return max_level_;
}

}  // namespace zududor::engine::vector::disk_hnsw
