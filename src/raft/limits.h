// The size limits that keep every Raft request deliverable: a leader caps the entry data of
// one AppendEntries, refuses proposals larger than one entry may be, and the Raft servers
// accept requests up to a limit that holds either with room to spare.
#pragma once

#include <cstddef>

namespace zududor::raft {

// Entry data per AppendEntries; a single larger entry still goes, alone.
inline constexpr std::size_t kMaxAppendBytes = 4 << 20;
// The most entry data a follower writes to its WAL on the group's core thread; more goes to
// the WAL's own thread.
inline constexpr std::size_t kBlockingWalWriteBytes = 1 << 20;
// The largest entry a proposal may carry.
inline constexpr std::size_t kMaxEntryBytes = 32 << 20;
// What the Raft servers decode in one request.
inline constexpr std::size_t kMaxRaftRequestBytes = 64 << 20;

static_assert(kMaxEntryBytes + (1 << 20) <= kMaxRaftRequestBytes);
static_assert(kMaxAppendBytes + (1 << 20) <= kMaxRaftRequestBytes);

}  // namespace zududor::raft
