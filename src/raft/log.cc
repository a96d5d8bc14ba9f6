/*
 * Keeps one group's entries by position next to a running sum of their data bytes, so that finding
 * an entry is a subtraction and byte limits come from differences of sums. Entries after the base
 * go in through push, which grows both vectors together. Truncation in maybe_append and trimming
 * in compact cut both at the same position, since the lookups rely on equal lengths.
 */
#include "raft/log.h"

#include <algorithm>

namespace zududor::raft {

RaftLog::RaftLog() {
  entries_.push_back(LogEntry{});
  bytes_through_.push_back(0);
}

RaftLog RaftLog::from_snapshot(std::uint64_t snapshot_index, std::uint64_t snapshot_term,
                               std::vector<LogEntry> entries) {
  RaftLog log;
  log.snapshot_index_ = snapshot_index;
  log.snapshot_term_ = snapshot_term;
  log.entries_.front() = LogEntry{{}, snapshot_term, snapshot_index};
  log.entries_.reserve(entries.size() + 1);
  log.bytes_through_.reserve(entries.size() + 1);
  // push checks no index: an entry's position comes from its order here alone, so the entries must
  // be consecutive from snapshot_index + 1.
  for (LogEntry& entry : entries) log.push(std::move(entry));
  return log;
}

void RaftLog::push(LogEntry entry) {
  bytes_through_.push_back(bytes_through_.back() + entry.data.size());
  entries_.push_back(std::move(entry));
}

std::uint64_t RaftLog::append_entry(std::uint64_t term, std::string data) {
  // The size counts the base entry: with snapshot index 10 and two entries after it, the next
  // index is 10 + 3 = 13.
  const std::uint64_t index = snapshot_index_ + entries_.size();
  push(LogEntry{std::move(data), term, index});
  return index;
}

std::vector<LogEntry> RaftLog::entries_from(std::uint64_t start, std::size_t max) const {
  if (!holds(start)) return {};
  const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(start - snapshot_index_);
  const auto count = std::min<std::size_t>(max, static_cast<std::size_t>(entries_.end() - first));
  return std::vector<LogEntry>(first, first + static_cast<std::ptrdiff_t>(count));
}

std::span<const LogEntry> RaftLog::slice(std::uint64_t start, std::size_t max) const {
  if (!holds(start)) return {};
  const std::span<const LogEntry> rest = std::span<const LogEntry>(entries_).subspan(start - snapshot_index_);
  return rest.first(std::min(max, rest.size()));
}

std::optional<std::uint64_t> RaftLog::term_at(std::uint64_t index) const {
  if (!holds(index)) return std::nullopt;
  return entries_[index - snapshot_index_].term;
}

std::uint64_t RaftLog::lowest_index_leaving(std::uint64_t through, std::uint64_t max_bytes) const {
  // With snapshot index 10, sums 0, 5, 12, 20, `through` 13 and max_bytes 10, the target is 20 -
  // 10 = 10. The first sum reaching it is 12 at position 2, so the answer is 12, which leaves the
  // 8 bytes of entry 13. Capping max_bytes at the total keeps the unsigned subtraction from
  // wrapping.
  const auto end = bytes_through_.begin() + static_cast<std::ptrdiff_t>(through - snapshot_index_ + 1);
  const std::uint64_t total = *(end - 1);
  // The sums never fall along the log: the first position whose sum lies within max_bytes of
  // the sum at `through`.
  const auto first = std::lower_bound(bytes_through_.begin(), end, total - std::min(max_bytes, total));
  return snapshot_index_ + static_cast<std::uint64_t>(first - bytes_through_.begin());
}

std::optional<std::uint64_t> RaftLog::maybe_append(std::uint64_t prev_index, std::uint64_t prev_term,
                                                   std::span<const LogEntry> entries) {
  // An index outside the log gives an empty optional, which differs from every term, so a missing
  // predecessor is refused like a mismatched one.
  if (term_at(prev_index) != prev_term) return std::nullopt;
  std::uint64_t first_written = 0;
  for (const LogEntry& entry : entries) {
    if (entry.index <= snapshot_index_) continue;  // inside the compacted part
    const std::uint64_t position = entry.index - snapshot_index_;
    // Entries must continue the log; a gap would break positional lookups.
    if (position > entries_.size()) break;
    if (position < entries_.size()) {
      // A late or repeated request may cover only part of what the log holds; skipping matches
      // leaves the entries behind them in place.
      if (entries_[position].term == entry.term) continue;
      entries_.resize(position);
      bytes_through_.resize(position);
    }
    push(entry);
    if (first_written == 0) first_written = entry.index;
  }
  return first_written;
}

void RaftLog::compact(std::uint64_t index, std::uint64_t term) {
  if (index <= snapshot_index_) return;
  const std::uint64_t position = index - snapshot_index_;
  if (position < entries_.size()) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(position));
    bytes_through_.erase(bytes_through_.begin(), bytes_through_.begin() + static_cast<std::ptrdiff_t>(position));
    // The sum at the new base stays as it is and becomes the origin: 0, 5, 12, 20 cut at position
    // 2 leaves 12, 20, still 8 bytes apart.
    entries_.front().data = {};
    entries_.front().term = term;
  } else {
    entries_.assign(1, LogEntry{{}, term, index});
    bytes_through_.assign(1, 0);
  }
  snapshot_index_ = index;
  snapshot_term_ = term;
}

}  // namespace zududor::raft
