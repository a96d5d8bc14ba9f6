/*
 * Applies the entries of a shard's log to its database, choosing the path by the first byte of the
 * entry. Write batches and guarded deletes must pass keys_ first, and a seed entry is what shrinks
 * keys_. Changes to the database go through db_machine_ together with the entry's index, if there
 * is one. On a restart resume_index has to run before entries are applied, because a default keys_
 * takes every key. Whenever keys_ changes, view_ gets the new range too.
 */
#include "engine/shard/shard_state_machine.h"

#include <fmt/format.h>

#include "engine/shard/guarded_delete.h"
#include "raft/entry_kind.h"
#include "util/logging/logging.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_state_machine";

using engine::wal::BatchOp;
using engine::wal::WriteBatch;

std::unexpected<std::string> refused(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

ShardStateMachine::ShardStateMachine(std::uint64_t shard_id, std::shared_ptr<db::DBImpl> db,
                                     std::shared_ptr<ShardKeysView> view, Children& children)
    : shard_id_(shard_id), db_(db), db_machine_(std::move(db)), view_(std::move(view)), children_(children) {}

raft::ApplyResult ShardStateMachine::apply(std::string_view data) { return apply_at(std::nullopt, data); }

raft::ApplyResult ShardStateMachine::apply_entry(std::uint64_t index, std::string_view data) {
  return apply_at(index, data);
}

std::expected<std::optional<std::uint64_t>, std::string> ShardStateMachine::resume_index(std::uint64_t log_last_index) {
  auto resumed = db_machine_.resume_index(log_last_index);
  if (!resumed) return resumed;
  // Read only after db_machine_ has resumed, and keys_ is replaced only when both succeed, so an
  // error leaves the old range and its published copy in place.
  auto stored = read_stored_shard_keys(*db_);
  if (!stored) return std::unexpected(stored.error().to_string());
  keys_ = std::move(*stored);
  view_->store(keys_);
  return resumed;
}

raft::ApplyResult ShardStateMachine::apply_at(std::optional<std::uint64_t> index, std::string_view data) {
  // Empty data has no kind, so it falls through to db_machine_ like the kinds not handled here.
  const auto kind = data.empty() ? std::nullopt : std::optional(static_cast<raft::EntryKind>(data.front()));
  if (kind == raft::EntryKind::WriteBatch) {
    std::optional<WriteBatch> batch = WriteBatch::decode_from_bytes(std::string_view(data).substr(1));
    if (!batch) return refused("invalid write batch entry");
    return write(index, std::move(*batch));
  }
  if (kind == raft::EntryKind::GuardedDeletes) {
    const auto deletes = decode_guarded_deletes(std::string_view(data).substr(1));
    if (!deletes) return refused("invalid guarded delete entry");
    return guarded_delete(index, *deletes);
  }
  if (kind == raft::EntryKind::ShardKeys) {
    const auto entry = decode_seed_entry(std::string_view(data).substr(1));
    if (!entry) return refused("invalid shard keys entry");
    return seed(index, *entry);
  }
  return index ? db_machine_.apply_entry(*index, data) : db_machine_.apply(data);
}

raft::ApplyResult ShardStateMachine::write(std::optional<std::uint64_t> index, WriteBatch batch) {
  // Every key is checked before the batch is passed on, so one key outside the range stops the
  // whole entry.
  engine::wal::BatchBodyReader reader = batch.reader();
  for (BatchOp op; reader.next(op);) {
    if (!takes(keys_, op.key)) return refused(outside_keys(shard_id_, op.key, keys_));
  }
  return db_machine_.apply_batch(index, std::move(batch));
}

raft::ApplyResult ShardStateMachine::guarded_delete(std::optional<std::uint64_t> index,
                                                    std::span<const GuardedDelete> deletes) {
  WriteBatch batch;
  for (const GuardedDelete& d : deletes) {
    if (!takes(keys_, d.key)) return refused(outside_keys(shard_id_, d.key, keys_));
    auto held = db_->get(d.cf, d.key);
    if (!held) return refused(held.error().to_string());
    // The deletes are only gathered here, so each comparison sees the database as it was before
    // this entry, even if a key is listed twice.
    if (*held == d.value) batch.delete_(d.cf, d.key);
  }
  return db_machine_.apply_batch(index, std::move(batch));
}

raft::ApplyResult ShardStateMachine::seed(std::optional<std::uint64_t> index, const SeedEntry& entry) {
  const KeyRange& given = entry.range;
  // Keys [a, m) and a given range [m, z) do not meet, because an end is exclusive.
  if (!keys_.meets(given.start, given.end)) {
    // None of this shard's keys lie there: the child starts empty.
    if (Status seeded = children_.seed(entry.child, std::nullopt, *db_); !seeded) {
      return refused(seeded.error().to_string());
    }
    return std::string();
  }
  // The start must lie strictly below the split point: with keys [c, t) and a range from c, the
  // shard would keep nothing.
  if (!(keys_.start < given.start)) {
    return refused(fmt::format("shard {} cannot hand the keys {} to shard {}: they reach below its keys {}", shard_id_,
                               describe(given), entry.child, describe(keys_)));
  }
  // The upper bound comes from keys_, not from the entry: keys [a, t) and a given range [k, p)
  // move [k, t) and keep [a, k).
  const KeyRange moved{given.start, keys_.end};
  // The child's copy must be complete before the parent's deletes are written; a failure here
  // leaves the parent's keys untouched.
  if (Status seeded = children_.seed(entry.child, moved, *db_); !seeded) return refused(seeded.error().to_string());
  const KeyRange kept{keys_.start, given.start};
  WriteBatch batch;
  const std::string record = encode_shard_keys(kept);
  for (const std::uint32_t cf_id : db_->version_set()->column_families()) {
    if (!db_->get_cfd(cf_id)) continue;
    const Status walked =
        walk_keys(*db_, cf_id, moved, [&](std::string_view key, std::string) { batch.delete_(cf_id, key); });
    if (!walked) return refused(walked.error().to_string());
    batch.put_with_ttl(cf_id, kShardKeysKey, record, 0);
  }
  raft::ApplyResult written = db_machine_.apply_batch(index, std::move(batch));
  if (!written) return written;
  LOG_INFO("[ShardEngine] shard {} handed the keys {} to shard {}", shard_id_, describe(moved), entry.child);
  // Changed only after the batch was accepted, so a failed write leaves keys_ at the old range.
  keys_ = kept;
  view_->store(keys_);
  return written;
}

}  // namespace zududor::engine::shard
