// Reads: point lookups, prefix scans and prefix deletes, and snapshots.
#include <algorithm>
#include <limits>

#include "db/db_impl.h"
#include "db/db_iter.h"
#include "db/key_versions.h"
#include "engine/sst/sst_reader.h"
#include "engine/version/compaction/key_bounds.h"
#include "util/clock.h"
#include "util/logging/logging.h"

namespace zududor::db {

namespace {

constexpr std::string_view kLogTarget = "zududor::db::db_impl";

using engine::mem::CfMemTables;
using engine::mem::MemTablePtr;
using engine::mem::PointLookup;
using engine::mem::ValueType;

}  // namespace

// Callers that outlive a lease, such as delete_by_prefix, take the view from here. The one failure
// is a family that has no published view.
Result<ReadViewPtr> DBImpl::read_view(std::uint32_t cf_id) const {
  ReadViewPtr view = read_views_.get(cf_id);
  if (!view) return fail(DBError::unknown_column_family(std::to_string(cf_id)));
  return view;
}

// Looks in the memtables first and turns to the tables only when every memtable answers Absent. A
// missing or deleted key gives an empty optional, not an error. The fast path stops at one entry;
// a merge operand hands the same view and sequence to resolve_key, so both see the same state.
Result<std::optional<std::string>> DBImpl::get(std::uint32_t cf_id, std::string_view key) {
  LOG_DEBUG("[DB] get cf={} key_len={}", cf_id, key.size());
  const ReadViews::Lease lease(read_views_);
  const ReadView* view = lease.find(cf_id);
  if (!view) return fail(DBError::unknown_column_family(std::to_string(cf_id)));
  const std::uint64_t sequence = sequencer_->visible();  // after the view (read_view.h)
  // The newest version decides, unless it is a merge operand.
  for (const MemTablePtr& memtable : view->memtables) {
    PointLookup found = CfMemTables::get_point_from(*memtable, sequence, key);
    switch (found.kind) {
      case PointLookup::Kind::Found:
        return std::optional<std::string>(std::move(found.value));
      case PointLookup::Kind::Deleted:
        return std::optional<std::string>();
      case PointLookup::Kind::MergePending:
        // The full walk starts over at the first memtable, since a lone operand has no value
        // without the older versions beneath it.
        return resolve_key(*view, sequence, key);
      case PointLookup::Kind::Absent:
        break;
    }
  }
  ZUDUDOR_ASSIGN_OR_RETURN(auto stored, view->version->get(key));
  if (!stored || stored->is_deleted()) return std::optional<std::string>();
  switch (stored->type) {
    case ValueType::Put:
      return std::optional<std::string>(std::move(stored->value));
    case ValueType::PutWithTTL: {
      const engine::mem::ExpiringValue value = engine::mem::split_expiry(stored->value);
      // Expiry is judged at read time: a stored value past its time reads as missing.
      if (engine::mem::is_expired(value.expiry, util::now_millis())) return std::optional<std::string>();
      return std::optional<std::string>(value.payload);
    }
    case ValueType::Merge:
    case ValueType::Delete:
      break;
  }
  return resolve_key(*view, sequence, key);
}

// Feeds the key's versions to KeyVersions, memtables before files, until absorb reports that no
// older one is needed. If the versions run out first, value() settles the result from what was
// gathered.
Result<std::optional<std::string>> DBImpl::resolve_key(const ReadView& view, std::uint64_t sequence,
                                                       std::string_view key) {
  KeyVersions versions(sequence, view.cf->merge_operator().get(), util::now_millis());
  versions.start(key);
  for (const MemTablePtr& memtable : view.memtables) {
    for (const engine::mem::MemTableEntry& entry : memtable->get_chain(sequence, key)) {
      if (versions.absorb(entry.sequence, entry.type, entry.value)) return versions.value();
    }
  }
  const std::string target = engine::version::compaction::first_internal_key_of(key);
  for (const auto& file : view.version->files_holding(key)) {
    ZUDUDOR_ASSIGN_OR_RETURN(auto reader, view.version->table_cache()->find_table(*file));
    const auto table = engine::sst::SstReader::iter(std::move(reader));
    for (table->seek(target); table->valid(); table->next()) {
      ZUDUDOR_ASSIGN_OR_RETURN(const auto parsed, engine::mem::InternalKey::decode(table->key()));
      // The table runs on into the next user key, so this ends the walk of this file and the next
      // file is tried.
      if (parsed.user_key != key) break;
      if (versions.absorb(parsed.sequence, parsed.type, table->value())) return versions.value();
    }
    // A read error also ends the loop; unchecked, it would pass for the end of the versions and
    // yield a value built from only some operands.
    ZUDUDOR_TRY(table->status());
  }
  return versions.value();
}

// Pages through a prefix, with the last key returned serving as the next cursor. With limit 2 and
// keys a1, a2, a3 under "a", the first call returns a1 and a2 with cursor a2; the second seeks
// past a2, returns a3 and sets no cursor.
Result<ScanResult> DBImpl::scan(std::uint32_t cf_id, std::string_view prefix, std::string_view cursor,
                                std::uint32_t limit, std::size_t max_bytes) {
  const std::size_t wanted = limit == 0 ? kDefaultScanLimit : std::min(limit, kMaxScanLimit);
  ScanResult result;
  // The walk ends within this call: it borrows the published view under a lease.
  const ReadViews::Lease lease(read_views_);
  const ReadView* view = lease.find(cf_id);
  if (!view) return result;  // an unknown family holds nothing
  const std::uint64_t sequence = sequencer_->visible();  // after the view (read_view.h)
  const std::string_view start = cursor.empty() ? prefix : cursor;
  ZUDUDOR_ASSIGN_OR_RETURN(auto it, DbIterator::create_borrowed(*view, sequence, start, prefix));
  result.entries.reserve(wanted);
  // The cursor itself was returned before.
  if (cursor.empty()) {
    it->seek(start);
  } else {
    it->seek_after(cursor);
  }
  // The walk stops at the last entry wanted without stepping past it: the entry after it may
  // lie in a block nothing else needs.
  std::size_t bytes = 0;
  bool ended_early = false;
  while (it->valid() && it->key().starts_with(prefix)) {
    const auto& [key, value] = result.entries.emplace_back(it->key(), it->take_value());
    bytes += key.size() + value.size();
    // Tested after the entry is added, so a page can exceed max_bytes by part of its last entry,
    // and an oversized entry still makes progress. With max_bytes 100 and entries of 60 bytes, the
    // page ends at two entries, 120 bytes.
    ended_early = result.entries.size() == wanted || bytes >= max_bytes;
    if (ended_early) break;
    it->next();
  }
  ZUDUDOR_TRY(it->status());
  // A page that fills up exactly on the last key still gets a cursor, and the following page is
  // then empty.
  if (ended_early) result.next_cursor = result.entries.back().first;
  return result;
}

// Deletes are committed in separate batches, so a failure midway leaves the earlier ones in place.
// An empty prefix is refused because it would match every key.
Result<std::uint32_t> DBImpl::delete_by_prefix(std::uint32_t cf_id, std::string_view prefix) {
  if (prefix.empty()) return fail(DBError::other("delete_by_prefix: prefix must be non-empty"));
  auto view = read_view(cf_id);
  if (!view) return 0u;
  const std::uint64_t sequence = sequencer_->visible();  // after the view (read_view.h)
  ZUDUDOR_ASSIGN_OR_RETURN(auto it, DbIterator::create(std::move(*view), sequence, prefix, prefix));
  // The walk reads at its own sequence: the deletes committed on the way do not disturb it.
  std::uint64_t deleted = 0;
  engine::wal::WriteBatch batch;
  for (it->seek(prefix); it->valid() && it->key().starts_with(prefix); it->next()) {
    batch.delete_(cf_id, it->key());
    if (batch.count() == kDeleteBatchSize) {
      ZUDUDOR_TRY(write(std::exchange(batch, {})));
      deleted += kDeleteBatchSize;
    }
  }
  ZUDUDOR_TRY(it->status());
  if (batch.count() > 0) {
    deleted += batch.count();
    ZUDUDOR_TRY(write(std::move(batch)));
  }
  // Saturates at the largest 32-bit value; a plain cast would turn 4294967296 into 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(deleted, std::numeric_limits<std::uint32_t>::max()));
}

Status DBImpl::iterator(std::uint32_t) { return fail(DBError::other("iterator is not supported")); }

// The returned number is the handle: pass the same one to release_snapshot when done.
std::uint64_t DBImpl::get_snapshot() {
  const std::uint64_t sequence = sequencer_->visible();
  versions_->snapshots()->register_snapshot(sequence);
  return sequence;
}

void DBImpl::release_snapshot(std::uint64_t sequence) { versions_->snapshots()->unregister(sequence); }

std::uint64_t DBImpl::smallest_snapshot_seq() const { return versions_->snapshots()->smallest_snapshot_seq(); }

}  // namespace zududor::db
