/*
 * Applies raft entries to the database without its own WAL and works out how much of the raft log
 * its tables make unnecessary. An entry's batch carries the entry's index into each family it
 * touches, so data and index are written together. After a start, resume_index reads those indexes
 * back and write uses them to skip operations a family already holds. For log compaction,
 * durable_index compares what was written with what is flushed, starts background flushes for
 * lagging families and records the resulting point in the system family.
 */
#include "raft/db_state_machine.h"

#include <algorithm>
#include <chrono>

#include "db/applied_index.h"
#include "raft/entry_kind.h"
#include "util/blocking_pool.h"
#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::state_machine";

using engine::wal::BatchOp;
using engine::wal::BatchOpKind;
using engine::wal::WriteBatch;

constexpr std::uint32_t kSystemCfId = engine::version::VersionSet::kSystemCfId;

void copy_op(const BatchOp& op, WriteBatch& out) {
  switch (op.kind) {
    case BatchOpKind::Put: out.put_with_ttl(op.cf, op.key, op.value, op.ttl); break;
    case BatchOpKind::Delete: out.delete_(op.cf, op.key); break;
    case BatchOpKind::Merge: out.merge_with_ttl(op.cf, op.key, op.value, op.ttl); break;
  }
}

// The index a version holds under `key`: 0 when absent, an error when unreadable or malformed.
std::expected<std::uint64_t, std::string> stored_index(db::DBImpl& db, std::uint32_t cf_id, std::string_view key) {
  const auto version = db.current_version(cf_id);
  if (!version) return 0;
  const auto found = (*version)->get(key);
  if (!found) return std::unexpected(fmt::format("cannot read {} of cf={}: {}", key, cf_id, found.error().to_string()));
  if (!*found || !(*found)->is_found() || (*found)->type != engine::mem::ValueType::Put) return 0;
  const auto decoded = db::decode_applied_index((*found)->value);
  if (!decoded) return std::unexpected(fmt::format("malformed {} in cf={}", key, cf_id));
  return *decoded;
}

}  // namespace

DbStateMachine::DbStateMachine(std::shared_ptr<db::DBImpl> db) : db_(std::move(db)) {}

DbStateMachine::~DbStateMachine() {
  for (auto& [cf_id, flush] : flushes_) flush.wait();
}

ApplyResult DbStateMachine::apply(std::string_view data) { return write(std::nullopt, data); }

ApplyResult DbStateMachine::apply_entry(std::uint64_t index, std::string_view data) { return write(index, data); }

ApplyResult DbStateMachine::write(std::optional<std::uint64_t> index, std::string_view data) {
  // The kind byte is optional: data that does not begin with it is decoded whole.
  if (!data.empty() && data.front() == static_cast<char>(EntryKind::WriteBatch)) data.remove_prefix(1);
  std::optional<WriteBatch> batch = WriteBatch::decode_from_bytes(data);
  if (!batch) return std::unexpected(std::string("invalid write batch entry"));
  return write(index, std::move(*batch));
}

ApplyResult DbStateMachine::write(std::optional<std::uint64_t> index, WriteBatch batch) {
  if (index && *index <= replay_until_) {
    // Some family held this entry when the group was built: only the others get it.
    WriteBatch missing;
    engine::wal::BatchBodyReader reader = batch.reader();
    for (BatchOp op; reader.next(op);) {
      const auto held = held_at_start_.find(op.cf);
      // With a family held at 80, entry 60 is skipped for it and entry 81 is written; a family not
      // seen at the start takes every operation.
      if (held == held_at_start_.end() || held->second < *index) copy_op(op, missing);
    }
    batch = std::move(missing);
  }
  // An entry whose operations are all held already ends here as a success, with no index written.
  if (batch.count() == 0) return std::string();
  const std::vector<std::uint32_t> cf_ids = batch.cf_ids();
  if (index) {
    const std::string value = db::encode_applied_index(*index);
    for (const std::uint32_t cf_id : cf_ids) {
      // The index joins the same batch as the data, so a flushed index vouches for the operations
      // of that entry.
      if (db_->get_cfd(cf_id)) batch.put_with_ttl(cf_id, db::kAppliedIndexKey, value, 0);
    }
  }
  if (auto written = db_->apply_batch_no_wal(batch); !written) return std::unexpected(written.error().to_string());
  if (index) {
    for (const std::uint32_t cf_id : cf_ids) {
      if (db_->get_cfd(cf_id)) last_written_[cf_id] = *index;
    }
  }
  return std::string();
}

std::uint64_t DbStateMachine::flushed_index(std::uint32_t cf_id, std::string_view key) const {
  const auto held = stored_index(*db_, cf_id, key);
  if (!held) LOG_WARN("[raft] {}", held.error());
  // An unreadable index counts as 0, which holds compaction back rather than letting entries go
  // too early.
  return held.value_or(0);
}

std::expected<std::optional<std::uint64_t>, std::string> DbStateMachine::resume_index(std::uint64_t log_last_index) {
  held_at_start_.clear();
  replay_until_ = 0;
  const auto durable = stored_index(*db_, kSystemCfId, db::kDurableIndexKey);
  if (!durable) return std::unexpected(durable.error());
  if (*durable > log_last_index) {
    return std::unexpected(fmt::format("the database holds the durable index {} but the raft log ends at {}", *durable,
                                       log_last_index));
  }
  durable_at_start_ = durable_written_ = *durable;
  std::optional<std::uint64_t> lowest;
  for (const std::uint32_t cf_id : db_->version_set()->column_families()) {
    if (!db_->get_cfd(cf_id)) continue;
    const auto held = stored_index(*db_, cf_id, db::kAppliedIndexKey);
    if (!held) return std::unexpected(held.error());
    if (*held > log_last_index) {
      return std::unexpected(fmt::format("cf={} holds index {} but the raft log ends at {}", cf_id, *held, log_last_index));
    }
    held_at_start_[cf_id] = *held;
    replay_until_ = std::max(replay_until_, *held);
    lowest = std::min(lowest.value_or(*held), *held);
  }
  // Applied entries but no durable point: the database was written before the durable point
  // was recorded. An emptied database holds neither, and a gap in it is told.
  written_without_durable_point_ = *durable == 0 && replay_until_ > 0;
  // With a durable point of 50 and families at 80 and 30, the result is 50: the family at 30 had
  // nothing unflushed up to 50. Entries 51 to 80 are then filtered family by family in write.
  return std::max(lowest.value_or(0), *durable);
}

std::expected<void, std::string> DbStateMachine::adopt_log_start(std::uint64_t first) {
  WriteBatch batch;
  batch.put_with_ttl(kSystemCfId, db::kDurableIndexKey, db::encode_applied_index(first), 0);
  Status written = db_->apply_batch_no_wal(batch);
  // The flush is waited for here, and the fields below change only once the point is in the
  // tables.
  if (written) written = db_->flush(kSystemCfId);
  if (!written) return std::unexpected(written.error().to_string());
  durable_at_start_ = durable_written_ = first;
  written_without_durable_point_ = false;
  return {};
}

std::string DbStateMachine::describe_durable_state() const {
  return fmt::format("the database in {}", db_->path().string());
}

// The families are checked before the point is recorded, because resume_index trusts the point
// over a family's lower index. The target must not exceed what has been applied: a family with
// nothing unflushed does not lower it.
std::uint64_t DbStateMachine::durable_index(std::uint64_t target) { return record_durable(flushed_through(target)); }

std::uint64_t DbStateMachine::flushed_through(std::uint64_t target) {
  std::uint64_t durable = target;
  for (auto it = last_written_.begin(); it != last_written_.end();) {
    const auto [cf_id, written] = *it;
    if (!db_->get_cfd(cf_id)) {  // dropped: nothing of it to keep
      it = last_written_.erase(it);
      continue;
    }
    ++it;
    const std::uint64_t flushed = flushed_index(cf_id);
    if (written <= flushed) continue;  // everything written to it is in its tables
    // For target 100, a family written at 120 and flushed at 70 lowers the result to 70 and gets a
    // flush; one flushed at 110 does neither.
    durable = std::min(durable, flushed);
    if (flushed < target) start_flush(cf_id);
  }
  return durable;
}

// Recording and flushing are separate steps, so a new point usually counts only on a later call.
// From 40, recording 70 starts a flush and may still return 40; once that flush is done, 70 is
// returned. A failed write leaves durable_written_ alone, so the next call tries again.
std::uint64_t DbStateMachine::record_durable(std::uint64_t index) {
  if (index > durable_written_) {
    WriteBatch batch;
    batch.put_with_ttl(kSystemCfId, db::kDurableIndexKey, db::encode_applied_index(index), 0);
    if (auto written = db_->apply_batch_no_wal(batch); !written) {
      LOG_WARN("[raft] cannot record the durable index {}: {}", index, written.error().to_string());
    } else {
      durable_written_ = index;
    }
  }
  const std::uint64_t flushed = std::max(durable_at_start_, flushed_index(kSystemCfId, db::kDurableIndexKey));
  if (flushed < durable_written_) start_flush(kSystemCfId);
  return std::min(index, flushed);
}

// Runs at most one flush per family at a time. A finished one has its status collected before the
// next starts; a failure is only logged, since the index stays behind and a later call flushes
// again.
void DbStateMachine::start_flush(std::uint32_t cf_id) {
  const auto running = flushes_.find(cf_id);
  if (running != flushes_.end()) {
    if (running->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    if (const Status done = running->second.get(); !done) {
      LOG_WARN("[raft] flush of cf={} for log compaction failed: {}", cf_id, done.error().to_string());
    }
  }
  LOG_DEBUG("[raft] flushing cf={} so that the raft log can be compacted", cf_id);
  // The task holds its own reference to the database.
  flushes_[cf_id] = util::BlockingPool::shared().spawn([db = db_, cf_id] { return db->flush(cf_id); });
}

}  // namespace zududor::raft
