// Memtables: the recent writes of one column family, in memory, ordered by entry key.
//
// SkipListMemTable is the one implementation of MemTable: a lock-free skiplist (skiplist.h)
// in a bump arena. Entries are never removed or updated in place; a newer version is a new
// entry. Several threads may insert at once while others read without locks.
//
// Stored values: Put as written; Delete empty; Merge and PutWithTTL start with an 8-byte
// little-endian expiry (ms since the Unix epoch, 0 = never), then the operand or value.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mem/internal_key.h"
#include "engine/mem/skiplist.h"

namespace zududor::engine::mem {

using MemTableCursor = SkipList::Cursor;

class MemTable {
 public:
  virtual ~MemTable() = default;

  virtual std::uint32_t cf_id() const = 0;
  // Inserts one entry; the value is stored as given.
  virtual void add(std::uint64_t sequence, std::string_view key, std::string_view value, ValueType type) = 0;
  // The first entry whose user key is not less than `key` (its newest version).
  virtual MemTableCursor seek(std::string_view key) const = 0;
  // The stored value of the newest version of `key` visible at `snapshot` (sequence at or
  // below it), unless that version is a tombstone; none for snapshots below first_sequence.
  virtual std::optional<std::string> get(std::uint64_t snapshot, std::string_view key) const = 0;
  // Every version of `key` visible at `snapshot`, newest first, tombstones and merge operands
  // included. The entries view the memtable's memory: valid while the memtable lives.
  virtual std::vector<MemTableEntry> get_chain(std::uint64_t snapshot, std::string_view key) const = 0;
  virtual std::uint64_t approximate_memory_usage() const = 0;
  virtual std::uint64_t entry_count() const = 0;
  virtual void mark_immutable() = 0;
  virtual bool is_immutable() const = 0;
  // The first entry; MemTableCursor::next walks every entry in order.
  virtual MemTableCursor iter() const = 0;
  // User keys of the first and last entries; empty when the memtable is empty.
  virtual std::string smallest_key() const = 0;
  virtual std::string largest_key() const = 0;
  virtual std::uint64_t log_number() const = 0;
  virtual void set_log_number(std::uint64_t log_number) = 0;
};

class SkipListMemTable final : public MemTable {
 public:
  SkipListMemTable(std::uint32_t cf_id, std::uint64_t first_sequence);

  std::uint32_t cf_id() const override { return cf_id_; }
  // Counts key + value + 89 bytes and one entry.
  void add(std::uint64_t sequence, std::string_view key, std::string_view value, ValueType type) override;
  MemTableCursor seek(std::string_view key) const override;
  std::optional<std::string> get(std::uint64_t snapshot, std::string_view key) const override;
  std::vector<MemTableEntry> get_chain(std::uint64_t snapshot, std::string_view key) const override;
  std::uint64_t approximate_memory_usage() const override { return memory_usage_.load(std::memory_order_relaxed); }
  std::uint64_t entry_count() const override { return entry_count_.load(std::memory_order_relaxed); }
  void mark_immutable() override { immutable_.store(true, std::memory_order_relaxed); }
  bool is_immutable() const override { return immutable_.load(std::memory_order_relaxed); }
  MemTableCursor iter() const override { return list_.first(); }
  std::string smallest_key() const override;
  std::string largest_key() const override;
  std::uint64_t log_number() const override { return log_number_.load(std::memory_order_relaxed); }
  void set_log_number(std::uint64_t log_number) override { log_number_.store(log_number, std::memory_order_relaxed); }

  std::uint64_t first_sequence() const { return first_sequence_; }
  // The newest version of `key` visible at `snapshot`, whatever its type.
  std::optional<MemTableEntry> newest_visible(std::uint64_t snapshot, std::string_view key) const;

  // Batch insertion for the memtable set: one arena allocation holding node, key and stored
  // value, where the stored value is the 8-byte expiry prefix (when `expiry` is given)
  // followed by `value`. Leaves the counters alone and returns the bytes to count for the
  // entry: key and stored value rounded up to 8, plus 64, plus 8 per level.
  std::uint64_t insert(std::uint64_t sequence, ValueType type, std::string_view key, std::string_view value,
                       std::optional<std::uint64_t> expiry);
  // Raises the counters once for a whole batch of insert() calls.
  void add_usage(std::uint64_t bytes, std::uint64_t entries) {
    memory_usage_.fetch_add(bytes, std::memory_order_relaxed);
    entry_count_.fetch_add(entries, std::memory_order_relaxed);
  }

  // Writer pinning, so that no write lands in a memtable after a flush has walked it.
  // A writer calls try_begin_write() before inserting and end_write() after; when it returns
  // false the memtable no longer takes writes and the writer must go to the current active
  // memtable. close_writes() stops new writers; wait_for_writers() then returns once every
  // writer that got in has finished.
  bool try_begin_write();
  void end_write();
  void close_writes();
  void wait_for_writers() const;

 private:
  const std::uint32_t cf_id_;
  const std::uint64_t first_sequence_;
  SkipList list_;
  std::atomic<std::uint64_t> memory_usage_{0};
  std::atomic<std::uint64_t> entry_count_{0};
  std::atomic<std::uint64_t> log_number_{0};
  std::atomic<bool> immutable_{false};
  std::atomic<bool> writes_closed_{false};
  std::atomic<std::uint32_t> writers_{0};
};

// Splits a Merge or PutWithTTL stored value into its expiry and payload. A value too short to
// hold the prefix (only possible through add() with a malformed value) reads as no expiry.
struct ExpiringValue {
  std::uint64_t expiry = 0;
  std::string_view payload;
};
ExpiringValue split_expiry(std::string_view stored);
inline bool is_expired(std::uint64_t expiry, std::uint64_t now_ms) { return expiry != 0 && now_ms >= expiry; }

}  // namespace zududor::engine::mem
