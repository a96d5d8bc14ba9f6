// The records of the Raft WAL and how a replay folds them into the group's durable state.
//
// Each record is one payload of the block-framed log format (engine/wal); its first byte is
// its tag. All integers are little-endian.
//
//   1 hard state   tag | term u64 | has_vote u8 | voted_for u64 (only when has_vote is 1)
//   3 truncate     tag | snapshot_index u64 | snapshot_term u64
//   4 entries      tag | count u32 | count × (term u64 | index u64 | len u32 | data)
//   5 vector entries: as 4, for runs of entries whose data starts with a vector kind byte
//   2 (read only): as 4
//
// A truncate record says the log was compacted through snapshot_index: entries up to it are
// no longer needed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/db_error.h"
#include "raft/log.h"

namespace zududor::raft {

enum class WalRecordTag : std::uint8_t {
  HardState = 1,
  LegacyEntries = 2,
  Truncate = 3,
  Entries = 4,
  VectorEntries = 5,
};

std::string encode_hard_state_record(std::uint64_t term, std::optional<std::uint64_t> voted_for);
std::string encode_truncate_record(std::uint64_t snapshot_index, std::uint64_t snapshot_term);
// One entries record of `tag` holding all of `entries`.
std::string encode_typed_entries(WalRecordTag tag, std::span<const LogEntry> entries);
// The records for `entries`: each run of consecutive entries of one class becomes one record,
// tag 5 for entries whose data starts with byte 1 or 2, tag 4 for the others (an entry with
// empty data is a class of its own, written with tag 4).
std::vector<std::string> encode_entries(std::span<const LogEntry> entries);
// The sizes of the records encode_entries makes of `entries`, in order, without making them.
std::vector<std::size_t> entries_record_sizes(std::span<const LogEntry> entries);

// What a replay recovers.
struct RaftWalSnapshot {
  std::uint64_t term = 0;
  std::optional<std::uint64_t> voted_for;
  std::vector<LogEntry> entries;  // after the base, in index order
  std::uint64_t snapshot_index = 0;
  std::uint64_t snapshot_term = 0;

  std::uint64_t last_index() const { return snapshot_index + entries.size(); }
};

// Folds records, in file order, into a RaftWalSnapshot.
class WalReplay {
 public:
  // Corruption "hard state too short", "hard state voted_for truncated", "truncate record too
  // short", "entries record too short", "entry header truncated", "entry data truncated", or
  // "entry {} does not follow index {}" for an entry that would leave a gap in the log.
  // A record of an unknown tag is skipped with a warning. An empty record is not counted.
  Status add(std::string_view record);

  std::uint64_t records() const { return records_; }
  const RaftWalSnapshot& state() const { return state_; }
  RaftWalSnapshot take() { return std::move(state_); }

 private:
  Status add_entry(LogEntry entry);

  RaftWalSnapshot state_;
  std::uint64_t records_ = 0;
};

}  // namespace zududor::raft
