/*
 * Keeps the memtables of every column family and moves them from active through immutable or
 * flushing until a flush is finished. The master map is changed only under mutex_, and each change
 * replaces a family's CfMemTables with an edited copy and publishes a new map, so readers and
 * writers work on a loaded map without taking that lock. Writers pin the active memtable through
 * begin_write(), and reload the map if it was frozen meanwhile. A freeze therefore publishes the
 * successor, closes the old memtable, and then waits for its remaining writers before handing it
 * out.
 */
#include "engine/mem/memtable_set.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/ranges.h>

#include "metrics/metrics.h"
#include "engine/sst/value_meta.h"
#include "util/logging/logging.h"

namespace zududor::engine::mem {

namespace {

constexpr std::string_view kLogTarget = "zududor::engine::mem::memtable_set";

using wal::BatchOp;
using wal::BatchOpKind;

DBError unknown_cf(std::uint32_t cf_id) {
  return DBError::unknown_column_family(fmt::format("Unknown column family id: {}", cf_id));
}

// The log number is set before the view is returned, so no other thread can see the memtable
// without it.
std::shared_ptr<const CfMemTables> fresh_view(std::uint32_t cf_id, std::uint64_t first_sequence,
                                              std::uint64_t log_number) {
  auto view = std::make_shared<CfMemTables>();
  view->active = std::make_shared<SkipListMemTable>(cf_id, first_sequence);
  view->active->set_log_number(log_number);
  return view;
}

// Inserts one operation with the entry type and stored value its kind and ttl call for;
// returns the bytes to count for it.
std::uint64_t insert_op(SkipListMemTable& memtable, std::uint64_t sequence, BatchOpKind kind, std::string_view key,
                        std::string_view value, std::uint64_t ttl) {
  // The ttl is stored unchanged and later compared with the clock, so it is an absolute time in
  // milliseconds: 1000 expires once now_ms reaches 1000. A Put with ttl 0 gets no prefix, but a
  // Merge with ttl 0 still gets eight zero bytes, because readers strip the prefix from every
  // Merge value.
  switch (kind) {
    case BatchOpKind::Put:
      return ttl == 0 ? memtable.insert(sequence, ValueType::Put, key, value, std::nullopt)
                      : memtable.insert(sequence, ValueType::PutWithTTL, key, value, ttl);
    case BatchOpKind::Merge:
      return memtable.insert(sequence, ValueType::Merge, key, value, ttl);
    case BatchOpKind::Delete:
      break;
  }
  // A Delete drops any value passed with it, so a tombstone is always stored empty.
  return memtable.insert(sequence, ValueType::Delete, key, {}, std::nullopt);
}

}  // namespace

// ---- CfMemTables ----

std::vector<MemTablePtr> CfMemTables::in_lookup_order() const {
  std::vector<MemTablePtr> tables;
  tables.reserve(1 + immutables.size() + flushing.size());
  tables.push_back(active);
  // Freezing and picking append at the back, so both lists are walked from back to front to meet
  // the latest addition first.
  tables.insert(tables.end(), immutables.rbegin(), immutables.rend());
  tables.insert(tables.end(), flushing.rbegin(), flushing.rend());
  return tables;
}

PointLookup CfMemTables::get_point_from(const SkipListMemTable& memtable, std::uint64_t snapshot,
                                        std::string_view key) {
  const auto entry = memtable.newest_visible(snapshot, key);
  // Absent means only that this memtable holds no visible version, so an older one may still have
  // the key. Deleted, by contrast, settles the lookup.
  if (!entry) return {PointLookup::Kind::Absent, {}};
  switch (entry->type) {
    case ValueType::Delete:
      return {PointLookup::Kind::Deleted, {}};
    case ValueType::Merge:
      // The operand is not resolved here; the caller learns only that a merge is pending and gets
      // an empty value.
      return {PointLookup::Kind::MergePending, {}};
    case ValueType::PutWithTTL: {
      const ExpiringValue stored = split_expiry(entry->value);
      // An expired value reports Deleted and not Absent, otherwise a search would go on and bring
      // back an older version that this one had replaced.
      if (is_expired(stored.expiry, sst::now_ms())) return {PointLookup::Kind::Deleted, {}};
      return {PointLookup::Kind::Found, std::string(stored.payload)};
    }
    case ValueType::Put:
      break;
  }
  return {PointLookup::Kind::Found, std::string(entry->value)};
}

// The iterator receives shared pointers to the memtables, so they outlive a flush that finishes
// during the walk.
CfMemTablesIterator CfMemTables::seek(std::string_view key) const {
  return CfMemTablesIterator(in_lookup_order(), std::string(key));
}

// Walks the memtables one after another and does not merge them: keys ascend within one memtable,
// then start again from key_ in the next. The same user key can therefore come up several times,
// from one memtable or from different ones.
std::optional<MemTableEntry> CfMemTablesIterator::next() {
  while (index_ < tables_.size()) {
    if (!positioned_) {
      cursor_ = tables_[index_]->seek(key_);
      positioned_ = true;
    }
    if (cursor_.valid()) {
      const MemTableEntry entry = cursor_.entry();
      cursor_.next();
      return entry;
    }
    ++index_;
    // Makes the next round seek in the new memtable; without it the exhausted cursor of the
    // previous one would be used again.
    positioned_ = false;
  }
  return std::nullopt;
}

// ---- MemTableSet ----

// A writer's hold on a column family's active memtable: while it exists, a flush of that
// memtable waits. Keeps the map it was found in alive when that is not the caller's.
class MemTableSet::ActiveWriter {
 public:
  ActiveWriter(CfMemTablesView keep_alive, SkipListMemTable* memtable)
      : keep_alive_(std::move(keep_alive)), memtable_(memtable) {}
  // The source is left with a null memtable, so its destructor does nothing and each successful
  // try_begin_write() is matched by exactly one end_write().
  ActiveWriter(ActiveWriter&& other) noexcept
      : keep_alive_(std::move(other.keep_alive_)), memtable_(std::exchange(other.memtable_, nullptr)) {}
  ActiveWriter& operator=(ActiveWriter&&) = delete;
  ~ActiveWriter() {
    // This runs before keep_alive_ is released, so the memtable still exists while the pin is
    // dropped.
    if (memtable_ != nullptr) memtable_->end_write();
  }
  SkipListMemTable& memtable() const { return *memtable_; }

 private:
  // Null when the memtable was found in the caller's own map; the caller must then keep that map
  // alive as long as this writer.
  CfMemTablesView keep_alive_;
  SkipListMemTable* memtable_;
};

MemTableSet::MemTableSet(std::uint64_t first_sequence, std::span<const std::uint32_t> cf_ids,
                         std::uint64_t log_number) {
  LOG_DEBUG("[MemTableSet] creating with {} column families at seq={}", cf_ids.size(), first_sequence);
  std::lock_guard lock(mutex_);
  for (const std::uint32_t cf_id : cf_ids) tables_[cf_id] = fresh_view(cf_id, first_sequence, log_number);
  publish_locked();
  // All memtables are still empty, so publish_locked() has just stored 0; the given log number
  // replaces it.
  min_log_number_.store(log_number, std::memory_order_release);
}

// Requires mutex_, and must follow every change to tables_, which is invisible to others until
// then. It also recomputes the lowest log number over the families that hold data: memtables with
// logs 7 and 4 give 4, and a set with no data gives 0. A family whose active memtable is empty
// still takes part if it has frozen ones.
void MemTableSet::publish_locked() {
  std::uint64_t min_log = std::numeric_limits<std::uint64_t>::max();
  bool any = false;
  for (const auto& [cf_id, view] : tables_) {
    const bool holds_data = view->active->entry_count() > 0 || !view->immutables.empty() || !view->flushing.empty();
    if (!holds_data) continue;
    any = true;
    view->visit_newest_first([&](const SkipListMemTable& m) {
      min_log = std::min(min_log, m.log_number());
      // Returning false continues the visit, as every memtable has to be considered for the
      // minimum.
      return false;
    });
  }
  min_log_number_.store(any ? min_log : 0, std::memory_order_release);
  // Copying the map copies only pointers to the views, which are never edited after publishing, so
  // holders of an older map keep a consistent picture.
  published_.store(std::make_shared<const CfMemTablesMap>(tables_));
}

void MemTableSet::insert_cf(std::uint32_t cf_id, std::uint64_t first_sequence) {
  LOG_DEBUG("[MemTableSet] inserting CF id={} at seq={}", cf_id, first_sequence);
  std::lock_guard lock(mutex_);
  tables_[cf_id] = fresh_view(cf_id, first_sequence, 0);
  publish_locked();
}

void MemTableSet::delete_cf(std::uint32_t cf_id) {
  LOG_DEBUG("[MemTableSet] deleting CF id={}", cf_id);
  std::lock_guard lock(mutex_);
  tables_.erase(cf_id);
  publish_locked();
}

std::shared_ptr<const CfMemTables> MemTableSet::get_cf(std::uint32_t cf_id) const {
  const CfMemTablesView map = view();
  const auto it = map->find(cf_id);
  // The shared pointer keeps this view alive after the map is let go, but later freezes and
  // flushes do not show up in it.
  return it == map->end() ? nullptr : it->second;
}

std::size_t MemTableSet::num_immutables(std::uint32_t cf_id) const {
  const auto cf = get_cf(cf_id);
  return cf ? cf->immutables.size() : 0;
}

// Pins the active memtable, first trying the caller's map. If that memtable has been closed, the
// newest map is loaded and the lookup repeated, as often as freezes get in between. A family
// deleted in the meantime ends the loop with the unknown-family error.
Result<MemTableSet::ActiveWriter> MemTableSet::begin_write(const CfMemTablesMap& view, std::uint32_t cf_id) const {
  const CfMemTablesMap* map = &view;
  CfMemTablesView reloaded;
  for (;;) {
    const auto it = map->find(cf_id);
    if (it == map->end()) return fail(unknown_cf(cf_id));
    SkipListMemTable* memtable = it->second->active.get();
    // On the first round reloaded is still null, so the writer holds no map of its own; after a
    // reload it takes over the map that owns the memtable.
    if (memtable->try_begin_write()) return ActiveWriter(std::move(reloaded), memtable);
    // Frozen since `map` was loaded; its successor is already published.
    reloaded = published_.load();
    map = reloaded.get();
  }
}

Status MemTableSet::apply(const wal::WriteBatch& batch, std::uint64_t base_sequence) {
  const CfMemTablesView map = view();
  // A batch for one family pins its memtable and raises the counters once, where the path below
  // does both for each operation.
  if (batch.cf_ids().size() == 1) return apply_single_cf_unlocked(*map, batch.cf_ids().front(), base_sequence, batch);

  wal::BatchBodyReader reader = batch.reader();
  BatchOp op;
  // Each operation takes the next sequence: with base 100, the third one gets 102. An error stops
  // the loop at once, and the operations before it stay inserted.
  for (std::uint64_t sequence = base_sequence; reader.next(op); ++sequence) {
    const Status inserted = op.kind == BatchOpKind::Delete
                                ? insert_with_snapshot(*map, op.cf, sequence, op.key, {}, ValueType::Delete)
                                : insert_with_ttl(*map, op.cf, sequence, op.key, op.value, op.ttl, op.kind);
    ZUDUDOR_TRY(inserted);
  }
  return {};
}

Status MemTableSet::apply_single_cf_unlocked(const CfMemTablesMap& view, std::uint32_t cf_id,
                                             std::uint64_t base_sequence, const wal::WriteBatch& batch) {
  // The pin lasts until the function returns, so the counters below are raised before a freeze
  // waiting for this writer can go on.
  ZUDUDOR_ASSIGN_OR_RETURN(const ActiveWriter writer, begin_write(view, cf_id));
  SkipListMemTable& memtable = writer.memtable();
  wal::BatchBodyReader reader = batch.reader();
  BatchOp op;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  for (std::uint64_t sequence = base_sequence; reader.next(op); ++sequence, ++entries) {
    bytes += insert_op(memtable, sequence, op.kind, op.key, op.value, op.ttl);
  }
  memtable.add_usage(bytes, entries);
  return {};
}

Status MemTableSet::insert_with_ttl(const CfMemTablesMap& view, std::uint32_t cf_id, std::uint64_t sequence,
                                    std::string_view key, std::string_view value, std::uint64_t ttl,
                                    BatchOpKind kind) {
  ZUDUDOR_ASSIGN_OR_RETURN(const ActiveWriter writer, begin_write(view, cf_id));
  writer.memtable().add_usage(insert_op(writer.memtable(), sequence, kind, key, value, ttl), 1);
  return {};
}

Status MemTableSet::insert_with_ttl_snapshot(const CfMemTablesMap& view, std::uint32_t cf_id,
                                             std::uint64_t sequence, std::string_view key, std::string_view value,
                                             std::uint64_t ttl) {
  return insert_with_ttl(view, cf_id, sequence, key, value, ttl, BatchOpKind::Put);
}

Status MemTableSet::insert_with_snapshot(const CfMemTablesMap& view, std::uint32_t cf_id, std::uint64_t sequence,
                                         std::string_view key, std::string_view value, ValueType type) {
  ZUDUDOR_ASSIGN_OR_RETURN(const ActiveWriter writer, begin_write(view, cf_id));
  // add() uses the flat estimate: deleting a 10-byte key counts 99 bytes here, while insert_op()
  // would count 16 + 64 plus 8 per level.
  writer.memtable().add(sequence, key, value, type);
  return {};
}

// Requires mutex_ and leaves publishing to the caller, so that several families can be swapped
// under one publish. The edit is made on a copy because readers may hold the old view. Until the
// caller calls close_writes(), writers with an older map can still insert into the returned
// memtable.
MemTablePtr MemTableSet::swap_active_locked(std::shared_ptr<const CfMemTables>& slot, std::uint32_t cf_id,
                                            std::uint64_t new_first_sequence, std::uint64_t log_number,
                                            FreezeTo destination) {
  auto next = std::make_shared<CfMemTables>(*slot);
  MemTablePtr frozen = std::move(next->active);
  (destination == FreezeTo::Immutables ? next->immutables : next->flushing).push_back(frozen);
  next->active = std::make_shared<SkipListMemTable>(cf_id, new_first_sequence);
  next->active->set_log_number(log_number);
  slot = std::move(next);
  return frozen;
}

Result<MemTablePtr> MemTableSet::freeze(std::uint32_t cf_id, std::uint64_t new_first_sequence,
                                        std::uint64_t log_number, FreezeTo destination) {
  MemTablePtr frozen;
  {
    std::lock_guard lock(mutex_);
    const auto it = tables_.find(cf_id);
    if (it == tables_.end()) return fail(unknown_cf(cf_id));
    frozen = swap_active_locked(it->second, cf_id, new_first_sequence, log_number, destination);
    // Publishing and closing both happen under mutex_, so pick_flush_candidate() cannot take a
    // memtable from the list before its writes are closed.
    publish_locked();
    // After publishing, so that a writer turned away finds the new active memtable.
    frozen->close_writes();
  }
  metrics::MEMTABLE_FREEZE_TOTAL.inc();
  // Waiting after mutex_ is released keeps a slow writer from blocking changes to other families.
  // Once this returns, no further entry can land in the memtable through a pinned writer.
  frozen->wait_for_writers();
  return frozen;
}

Result<MemTablePtr> MemTableSet::freeze_active(std::uint32_t cf_id, std::uint64_t new_first_sequence,
                                               std::uint64_t log_number) {
  LOG_DEBUG("[MemTableSet] freezing active memtable cf={} new_seq={}", cf_id, new_first_sequence);
  return freeze(cf_id, new_first_sequence, log_number, FreezeTo::Immutables);
}

Result<MemTablePtr> MemTableSet::freeze_and_pick(std::uint32_t cf_id, std::uint64_t new_first_sequence,
                                                 std::uint64_t log_number) {
  LOG_DEBUG("[MemTableSet] freeze+pick cf={} new_seq={}", cf_id, new_first_sequence);
  return freeze(cf_id, new_first_sequence, log_number, FreezeTo::Flushing);
}

// Takes the oldest immutable memtable, at the front of the list, and moves it to flushing, where
// lookups still find it. Null means that the family is unknown or has nothing waiting.
MemTablePtr MemTableSet::pick_flush_candidate(std::uint32_t cf_id) {
  LOG_DEBUG("[MemTableSet] picking flush candidate cf={}", cf_id);
  MemTablePtr picked;
  {
    std::lock_guard lock(mutex_);
    const auto it = tables_.find(cf_id);
    if (it == tables_.end() || it->second->immutables.empty()) return nullptr;
    auto next = std::make_shared<CfMemTables>(*it->second);
    picked = next->immutables.front();
    next->immutables.erase(next->immutables.begin());
    next->flushing.push_back(picked);
    it->second = std::move(next);
    publish_locked();
  }
  LOG_DEBUG("[MemTableSet] flush candidate picked for cf={}", cf_id);
  // The freezing thread gives up mutex_ before its own wait is over, so a memtable can be picked
  // while its last writers are still inserting.
  picked->wait_for_writers();  // writes were closed when it was frozen
  return picked;
}

Status MemTableSet::finish_flush_by_ptr(std::uint32_t cf_id, const MemTablePtr& memtable) {
  LOG_INFO("[MemTableSet] finish_flush cf={}", cf_id);
  {
    std::lock_guard lock(mutex_);
    const auto it = tables_.find(cf_id);
    if (it == tables_.end()) {
      return fail(DBError::unknown_column_family(fmt::format("Unknown CF id: {}", cf_id)));
    }
    auto next = std::make_shared<CfMemTables>(*it->second);
    // Matches by pointer, so flushes may finish in any order; a memtable that is not in the list
    // changes nothing. Lookups through the newly published map no longer see it, while holders of
    // older maps still do.
    std::erase(next->flushing, memtable);
    it->second = std::move(next);
    publish_locked();
  }
  metrics::MEMTABLE_FLUSH_TOTAL.inc();
  return {};
}

void MemTableSet::register_graph_group(std::string_view name, std::span<const std::uint32_t> members) {
  LOG_INFO("[MemTableSet] registering graph group '{}' with {} CFs: {}", name, members.size(), members);
  // Both locks are held while the two directions, family to name and name to members, are updated.
  // Code that needs both must take them in this order to avoid a deadlock.
  std::lock_guard members_lock(cf_graph_group_mutex_);
  for (const std::uint32_t cf_id : members) cf_graph_group_[cf_id] = std::string(name);
  std::lock_guard groups_lock(graph_groups_mutex_);
  graph_groups_[std::string(name)] = std::vector<std::uint32_t>(members.begin(), members.end());
}

std::optional<std::string> MemTableSet::graph_group_for_cf(std::uint32_t cf_id) const {
  std::lock_guard lock(cf_graph_group_mutex_);
  const auto it = cf_graph_group_.find(cf_id);
  if (it == cf_graph_group_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<std::pair<std::uint32_t, MemTablePtr>>> MemTableSet::freeze_graph_group(
    std::string_view name, std::uint64_t new_first_sequence, std::uint64_t log_number) {
  std::vector<std::uint32_t> members;
  {
    std::lock_guard lock(graph_groups_mutex_);
    const auto it = graph_groups_.find(std::string(name));
    if (it == graph_groups_.end()) {
      return fail(DBError::invalid_argument(fmt::format("unknown graph group '{}'", name)));
    }
    // The copy lets graph_groups_mutex_ go before mutex_ is taken, so the two are never held
    // together here.
    members = it->second;
  }
  LOG_INFO("[MemTableSet] freezing graph group '{}' ({} CFs) at seq={}", name, members.size(), new_first_sequence);

  std::vector<std::pair<std::uint32_t, MemTablePtr>> frozen;
  frozen.reserve(members.size());
  {
    std::lock_guard lock(mutex_);
    // Every member is checked before any is frozen, so a failure leaves the set unchanged.
    for (const std::uint32_t cf_id : members) {
      if (!tables_.contains(cf_id)) {
        return fail(DBError::unknown_column_family(fmt::format("graph group CF id={}", cf_id)));
      }
    }
    // mutex_ has been held since the check, so no member can have been deleted and at() finds each
    // one. All successors get the same first sequence and log number.
    for (const std::uint32_t cf_id : members) {
      frozen.emplace_back(cf_id, swap_active_locked(tables_.at(cf_id), cf_id, new_first_sequence, log_number,
                                                    FreezeTo::Flushing));
    }
    // One publish covers the whole group, so a loaded map shows either all of its members swapped
    // or none.
    publish_locked();
    // After publishing, so that a writer turned away finds the new active memtables.
    for (const auto& [cf_id, memtable] : frozen) memtable->close_writes();
  }
  metrics::MEMTABLE_FREEZE_TOTAL.inc();
  for (const auto& [cf_id, memtable] : frozen) memtable->wait_for_writers();
  return frozen;
}

// Searches one loaded map from the newest memtable on and stops at the first with a visible
// version. A tombstone or expired value leaves the result empty but still ends the search, so
// older versions stay hidden. Unlike get_point_from(), an unexpired Merge yields its own operand.
std::optional<std::string> MemTableSet::get(std::uint32_t cf_id, std::uint64_t snapshot, std::string_view key) const {
  const CfMemTablesView map = view();
  const auto it = map->find(cf_id);
  if (it == map->end()) return std::nullopt;
  std::optional<std::string> result;
  it->second->visit_newest_first([&](const SkipListMemTable& memtable) {
    const auto entry = memtable.newest_visible(snapshot, key);
    if (!entry) return false;
    switch (entry->type) {
      case ValueType::Delete:
        break;
      case ValueType::Put:
        result.emplace(entry->value);
        break;
      case ValueType::Merge:
      case ValueType::PutWithTTL: {
        const ExpiringValue stored = split_expiry(entry->value);
        if (!is_expired(stored.expiry, sst::now_ms())) result.emplace(stored.payload);
        break;
      }
    }
    return true;  // the newest visible version decides
  });
  return result;
}

}  // namespace zududor::engine::mem
