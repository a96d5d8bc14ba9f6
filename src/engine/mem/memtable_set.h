// MemTableSet: for every column family of one database, the memtables whose data is not yet
// in SST files: one active memtable that takes writes, the frozen (immutable) ones waiting
// for a flush, and the ones being flushed.
//
// Readers and writers never lock. The set publishes an immutable map, column family id ->
// CfMemTables view, through an atomically swapped shared pointer; every structural change
// (freeze, pick, finish, adding or removing a column family) builds a new view under the
// set's mutex and publishes a new copy of the map. A reader that loaded a map keeps it, and
// every memtable it lists, alive and complete while it uses it.
//
// Lookup order, wherever the memtables of a column family are consulted: the active one,
// then the immutables from newest to oldest, then the flushing ones from last to first.
//
// A memtable moves active -> immutable (freeze_active) -> flushing (pick_flush_candidate) ->
// gone (finish_flush_by_ptr), or active -> flushing (freeze_and_pick, and freeze_graph_group
// for all column families of a graph group at once). A writer that loaded
// the map just before a freeze may still be inserting into the memtable it found active;
// every memtable that a freeze or a pick returns has no such writer left (the call waits for
// them), so a flush that walks it sees every write it will ever hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/mem/memtable.h"
#include "engine/wal/write_batch.h"
#include "error/db_error.h"

namespace zududor::engine::mem {

using MemTablePtr = std::shared_ptr<SkipListMemTable>;

// The outcome of a point lookup in one memtable.
struct PointLookup {
  enum class Kind : std::uint8_t {
    Found,         // `value` holds the value (without any expiry prefix)
    Deleted,       // a tombstone or an expired put hides the key
    MergePending,  // the newest visible version is a merge operand
    Absent,        // no visible version
  };
  Kind kind = Kind::Absent;
  std::string value;
};

class CfMemTablesIterator;

// One column family's memtables. Never changed once published.
struct CfMemTables {
  std::vector<MemTablePtr> immutables;  // frozen, waiting for a flush, oldest first
  std::vector<MemTablePtr> flushing;    // handed to a flush, in hand-out order
  MemTablePtr active;

  // Calls `visit(const SkipListMemTable&)` in lookup order until it returns true; returns
  // whether one did.
  template <class Visit>
  bool visit_newest_first(Visit&& visit) const {
    if (visit(*active)) return true;
    for (auto it = immutables.rbegin(); it != immutables.rend(); ++it) {
      if (visit(**it)) return true;
    }
    for (auto it = flushing.rbegin(); it != flushing.rend(); ++it) {
      if (visit(**it)) return true;
    }
    return false;
  }
  std::vector<MemTablePtr> in_lookup_order() const;

  // The newest version of `key` in `memtable` visible at `snapshot` decides: Delete ->
  // Deleted, Merge -> MergePending, PutWithTTL -> Deleted when expired else Found, Put ->
  // Found. The read path asks each memtable in lookup order until one is not Absent.
  static PointLookup get_point_from(const SkipListMemTable& memtable, std::uint64_t snapshot, std::string_view key);

  // Walks every memtable in lookup order, each from its first entry whose user key is not
  // less than `key`. No upper bound, no merging across memtables.
  CfMemTablesIterator seek(std::string_view key) const;
};

class CfMemTablesIterator {
 public:
  CfMemTablesIterator(std::vector<MemTablePtr> tables, std::string key)
      : tables_(std::move(tables)), key_(std::move(key)) {}
  // The next entry, viewing memory the iterator keeps alive; nothing at the end.
  std::optional<MemTableEntry> next();

 private:
  std::vector<MemTablePtr> tables_;
  std::string key_;
  std::size_t index_ = 0;
  bool positioned_ = false;
  MemTableCursor cursor_;
};

using CfMemTablesMap = std::unordered_map<std::uint32_t, std::shared_ptr<const CfMemTables>>;
using CfMemTablesView = std::shared_ptr<const CfMemTablesMap>;

class MemTableSet {
 public:
  // One empty active memtable per column family, starting at `first_sequence` with
  // `log_number`.
  MemTableSet(std::uint64_t first_sequence, std::span<const std::uint32_t> cf_ids, std::uint64_t log_number);
  MemTableSet(const MemTableSet&) = delete;
  MemTableSet& operator=(const MemTableSet&) = delete;

  // ---- column families ----
  // Puts a fresh view (empty active memtable, log number 0) under the id, replacing any.
  void insert_cf(std::uint32_t cf_id, std::uint64_t first_sequence);
  void delete_cf(std::uint32_t cf_id);
  std::shared_ptr<const CfMemTables> get_cf(std::uint32_t cf_id) const;
  // Immutables waiting for a flush (not those being flushed); 0 for an unknown id.
  std::size_t num_immutables(std::uint32_t cf_id) const;
  // The published map: an atomic load, no lock.
  CfMemTablesView view() const { return published_.load(); }
  // The smallest log number of any memtable holding unflushed data; 0 when none holds any.
  std::uint64_t min_log_number() const { return min_log_number_.load(std::memory_order_acquire); }

  // ---- writes (lock-free); the i-th operation of a batch gets sequence base + i ----
  // Every write naming a column family missing from the map fails with UnknownColumnFamily
  // "Unknown column family id: {}". A batch addressing several column families stops at the
  // first unknown one, leaving the operations before it applied.
  Status apply(const wal::WriteBatch& batch, std::uint64_t base_sequence);
  // The whole batch into the column family's active memtable; the caller guarantees that the
  // batch addresses only that family. Counters are raised once for the batch.
  Status apply_single_cf_unlocked(const CfMemTablesMap& view, std::uint32_t cf_id, std::uint64_t base_sequence,
                                  const wal::WriteBatch& batch);
  Status insert_with_ttl(const CfMemTablesMap& view, std::uint32_t cf_id, std::uint64_t sequence,
                         std::string_view key, std::string_view value, std::uint64_t ttl, wal::BatchOpKind kind);
  // One put: PutWithTTL when ttl is not 0, else Put.
  Status insert_with_ttl_snapshot(const CfMemTablesMap& view, std::uint32_t cf_id, std::uint64_t sequence,
                                  std::string_view key, std::string_view value, std::uint64_t ttl);
  // The entry through the memtable's add(), value stored as given.
  Status insert_with_snapshot(const CfMemTablesMap& view, std::uint32_t cf_id, std::uint64_t sequence,
                              std::string_view key, std::string_view value, ValueType type);

  // ---- freezing and flushing (under the mutex; each publishes a new map) ----
  // The old active memtable goes to the back of `immutables`; a new empty one with the given
  // first sequence and log number takes writes. Returns the old one.
  Result<MemTablePtr> freeze_active(std::uint32_t cf_id, std::uint64_t new_first_sequence, std::uint64_t log_number);
  // As freeze_active, but the old active memtable goes straight to `flushing`.
  Result<MemTablePtr> freeze_and_pick(std::uint32_t cf_id, std::uint64_t new_first_sequence, std::uint64_t log_number);
  // Moves the oldest immutable memtable to `flushing` and returns it; nullptr when there is
  // none (or the id is unknown).
  MemTablePtr pick_flush_candidate(std::uint32_t cf_id);
  // Drops `memtable` (by identity) from `flushing`; counts a completed flush even when it was
  // not listed. Unknown id: UnknownColumnFamily "Unknown CF id: {}".
  Status finish_flush_by_ptr(std::uint32_t cf_id, const MemTablePtr& memtable);

  // ---- graph groups: column families frozen and flushed together ----
  // Records the group under `name` with its members in order, replacing any earlier list
  // under that name. Each member now belongs to this group only; a group it belonged to
  // before keeps naming it in its own member list.
  void register_graph_group(std::string_view name, std::span<const std::uint32_t> members);
  // The name of the group the column family belongs to.
  std::optional<std::string> graph_group_for_cf(std::uint32_t cf_id) const;
  // Freezes every member's active memtable under one hold of the mutex and publishes the new
  // map once, so readers see all members switch together. Each frozen memtable goes to the
  // back of its member's `flushing` list (never to `immutables`, so the ordinary flush does
  // not pick it) and stays there until the graph flush calls finish_flush_by_ptr. Returns
  // (member id, frozen memtable) in member order. Unknown group: InvalidArgument "unknown
  // graph group '{}'"; a member missing from the set: UnknownColumnFamily "graph group CF
  // id={}", and nothing is frozen.
  Result<std::vector<std::pair<std::uint32_t, MemTablePtr>>> freeze_graph_group(std::string_view name,
                                                                               std::uint64_t new_first_sequence,
                                                                               std::uint64_t log_number);

  // ---- reads (lock-free) ----
  // Memtable-only point read: the newest version visible at `snapshot` in lookup order;
  // nothing for a tombstone, an expired entry or an unknown id. Values of Merge and
  // PutWithTTL entries come without their expiry prefix.
  std::optional<std::string> get(std::uint32_t cf_id, std::uint64_t snapshot, std::string_view key) const;

 private:
  class ActiveWriter;
  enum class FreezeTo : std::uint8_t { Immutables, Flushing };

  Result<ActiveWriter> begin_write(const CfMemTablesMap& view, std::uint32_t cf_id) const;
  Result<MemTablePtr> freeze(std::uint32_t cf_id, std::uint64_t new_first_sequence, std::uint64_t log_number,
                             FreezeTo destination);
  // Replaces the column family's view by one whose active memtable is new and whose old
  // active memtable is appended to `destination`; returns the old active memtable. Writes to
  // it must be closed after the new map is published.
  MemTablePtr swap_active_locked(std::shared_ptr<const CfMemTables>& slot, std::uint32_t cf_id,
                                 std::uint64_t new_first_sequence, std::uint64_t log_number, FreezeTo destination);
  // Recomputes min_log_number and publishes a copy of `tables_`. Caller holds `mutex_`.
  void publish_locked();

  mutable std::mutex mutex_;
  CfMemTablesMap tables_;  // guarded by mutex_

  // Lock order: cf_graph_group_mutex_, then graph_groups_mutex_. Neither is held while
  // waiting for mutex_.
  mutable std::mutex cf_graph_group_mutex_;
  std::unordered_map<std::uint32_t, std::string> cf_graph_group_;  // member id -> group name
  mutable std::mutex graph_groups_mutex_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> graph_groups_;  // name -> members
  std::atomic<std::shared_ptr<const CfMemTablesMap>> published_;
  std::atomic<std::uint64_t> min_log_number_{0};
};

}  // namespace zududor::engine::mem
