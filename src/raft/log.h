// RaftLog: the in-memory Raft log of one group, owned by the group's core thread.
//
// It keeps the entries after the last compaction behind a base entry that stands for
// everything compacted away: position 0 is the base entry (index `snapshot_index`, term
// `snapshot_term`, empty data) and position i holds index snapshot_index + i. Lookups are
// positional, never searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raft/entry_data.h"

namespace zududor::raft {

struct LogEntry {
  EntryData data;
  std::uint64_t term = 0;
  std::uint64_t index = 0;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

class RaftLog {
 public:
  // A log holding only the base entry (index 0, term 0).
  RaftLog();
  // A log whose base entry has this index and term, followed by `entries` (which continue
  // at snapshot_index + 1).
  static RaftLog from_snapshot(std::uint64_t snapshot_index, std::uint64_t snapshot_term, std::vector<LogEntry> entries);

  // Appends an entry at the end; returns its index.
  std::uint64_t append_entry(std::uint64_t term, std::string data);

  // Copies of at most `max` consecutive entries from `start`; empty when `start` is below
  // the snapshot index or past the last index. At the snapshot index the base entry comes
  // first.
  std::vector<LogEntry> entries_from(std::uint64_t start, std::size_t max) const;

  // The log's own entries from `start` on, at most `max` of them, without copying; empty
  // when `start` is outside the log. Valid until the log changes.
  std::span<const LogEntry> slice(std::uint64_t start, std::size_t max) const;

  // Merges a leader's entries that follow (prev_index, prev_term): nothing, changing nothing,
  // when the log does not hold prev_index with prev_term. Entries the log holds with the
  // same term are kept; the first one whose term differs cuts the log back before it.
  // Accepted, it returns the index of the first entry it wrote (every entry from there to
  // the last index is new), or 0 when the log already held them all: a WAL records only the
  // written ones, since an entry record replaces the whole tail from its index on.
  std::optional<std::uint64_t> maybe_append(std::uint64_t prev_index, std::uint64_t prev_term,
                                            std::span<const LogEntry> entries);

  // Makes `index` the new base entry with `term`: a no-op at or below the snapshot index;
  // past the last index the log becomes the base entry alone.
  void compact(std::uint64_t index, std::uint64_t term);

  std::uint64_t snapshot_index() const { return snapshot_index_; }
  std::uint64_t snapshot_term() const { return snapshot_term_; }
  std::uint64_t last_index() const { return snapshot_index_ + entries_.size() - 1; }
  // The term of the last entry (the snapshot term when only the base entry is left).
  std::uint64_t last_term() const { return entries_.back().term; }
  // Whether the log holds `index` (the base entry included).
  bool holds(std::uint64_t index) const { return index >= snapshot_index_ && index <= last_index(); }
  // The term at `index`: the snapshot term at the snapshot index, nothing outside the log.
  std::optional<std::uint64_t> term_at(std::uint64_t index) const;
  // The entry at `index`; the log must hold it.
  const LogEntry& at(std::uint64_t index) const { return entries_[index - snapshot_index_]; }
  // Entries after the base.
  std::size_t size() const { return entries_.size() - 1; }

  // The data bytes of the entries after `after` up to and including `through`; the log must
  // hold both and `after` must not lie above `through`.
  std::uint64_t bytes_between(std::uint64_t after, std::uint64_t through) const {
    return bytes_through_[through - snapshot_index_] - bytes_through_[after - snapshot_index_];
  }
  // The lowest index, at or above the snapshot index, after which the entries up to and
  // including `through` hold at most `max_bytes` data bytes (`through` itself when its own
  // entry holds more); the log must hold `through`.
  std::uint64_t lowest_index_leaving(std::uint64_t through, std::uint64_t max_bytes) const;

 private:
  // Appends `entry`, extending the running sum.
  void push(LogEntry entry);

  std::vector<LogEntry> entries_;
  // bytes_through_[i]: the data bytes of every entry ever appended up to position i, counted
  // from an arbitrary origin; only differences mean something. Same length as entries_.
  std::vector<std::uint64_t> bytes_through_;
  std::uint64_t snapshot_index_ = 0;
  std::uint64_t snapshot_term_ = 0;
};

}  // namespace zududor::raft
