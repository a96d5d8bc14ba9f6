// SnapshotManager: the sequence numbers that live read snapshots pin.
//
// A registration keeps every version a reader at that sequence can see from being dropped by
// compaction; the smallest registered sequence bounds what compaction may discard. The same
// sequence may be registered several times; each unregister removes one registration.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace zududor::engine::version {

class SnapshotManager {
 public:
  static constexpr std::uint64_t kNoSnapshot = std::numeric_limits<std::uint64_t>::max();

  void register_snapshot(std::uint64_t sequence);
  // Removes one registration of `sequence`; an unknown sequence changes nothing.
  void unregister(std::uint64_t sequence);
  // The smallest registered sequence, or kNoSnapshot when none is registered.
  std::uint64_t smallest_snapshot_seq() const;
  // Every registered sequence once, ascending: the stripes compaction keeps a version for.
  std::vector<std::uint64_t> live_sequences() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> counts_;  // sequence -> live registrations
};

}  // namespace zududor::engine::version
