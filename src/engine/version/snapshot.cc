/*
 * Counts registrations per sequence in an ordered map under one mutex, so that readers sharing a
 * sequence release it independently and the first key is the smallest one pinned.
 */
#include "engine/version/snapshot.h"

namespace zududor::engine::version {

void SnapshotManager::register_snapshot(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  ++counts_[sequence];
}

void SnapshotManager::unregister(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(sequence);
  if (it == counts_.end()) return;
  // Erasing at zero matters because smallest_snapshot_seq and live_sequences read only the keys:
  // an entry left at 0 would still pin its sequence.
  if (--it->second == 0) counts_.erase(it);
}

std::uint64_t SnapshotManager::smallest_snapshot_seq() const {
  std::lock_guard lock(mutex_);
  return counts_.empty() ? kNoSnapshot : counts_.begin()->first;
}

std::vector<std::uint64_t> SnapshotManager::live_sequences() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> sequences;
  sequences.reserve(counts_.size());
  for (const auto& [sequence, count] : counts_) sequences.push_back(sequence);
  return sequences;
}

}  // namespace zududor::engine::version
