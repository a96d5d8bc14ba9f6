/*
 * Keeps branches of a key space as an in-memory table backed by stored records, with branch writes
 * held in their own column family until a merge copies them. A fork stores its record and index
 * entry, then joins the table; a read climbs the parent ids until it finds the key or reaches
 * branch 0. Writes hold a branch's lock shared and status changes hold it exclusively, so an
 * Active check made under it stays true until the database write is done. The branch lock is taken
 * before table_mutex_, which guards memory only and is not held across database calls.
 */
#include "agent/fork/fork_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agent/fork/branch_keys.h"
#include "agent/prefix_scan.h"
#include "raft/entry_kind.h"
#include "raft/limits.h"
#include "util/clock.h"
#include "util/coding.h"

namespace zududor::agent::fork {

using engine::wal::WriteBatch;

namespace {
constexpr std::uint32_t kRecordCf = 0;
}  // namespace

Result<std::unique_ptr<ForkManager>> ForkManager::open(std::shared_ptr<db::DBImpl> db, std::uint32_t branch_cf,
                                                       BatchWriter writer) {
  std::map<std::uint64_t, BranchMeta> loaded;
  std::uint64_t highest_id = 0;

  ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::string> index, db->get(kRecordCf, kBranchIndexKey));
  const std::string_view entries = index ? std::string_view(*index) : std::string_view();
  // The bound leaves out an incomplete tail: an index of 20 bytes yields two ids and the last 4
  // bytes are ignored.
  for (std::size_t pos = 0; pos + 8 <= entries.size(); pos += 8) {
    const std::string_view id_bytes = entries.substr(pos, 8);
    // Counted before the record is looked up, so that an id whose record is missing or unreadable
    // is not given out again.
    highest_id = std::max(highest_id, coding::decode_fixed64_be(id_bytes.data()));
    ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::string> record,
                             db->get(kRecordCf, std::string(kBranchMetaPrefix).append(id_bytes)));
    if (!record) continue;
    auto meta = branch_meta_from_json(*record);
    if (!meta || meta->id == 0) continue;  // id 0 would shadow the main data
    // The id inside the record counts too, since it, and not the index entry, becomes the table
    // key.
    highest_id = std::max(highest_id, meta->id);
    loaded[meta->id] = std::move(*meta);
  }
  // A record the index does not list still holds its id: never hand it out again.
  ZUDUDOR_TRY(for_each_with_prefix(*db, kRecordCf, kBranchMetaPrefix,
                                   [&](std::string_view key, std::string_view) -> Status {
                                     if (auto id = branch_id_of_meta_key(key)) highest_id = std::max(highest_id, *id);
                                     return {};
                                   }));

  // db is passed without std::move because the constructor call below still needs it.
  writer = writer_or_direct(std::move(writer), db);
  // With nothing stored highest_id is 0, so the first fork gets id 1 and 0 stays the main data.
  return std::unique_ptr<ForkManager>(
      new ForkManager(std::move(db), std::move(writer), branch_cf, std::move(loaded), highest_id + 1));
}

ForkManager::ForkManager(std::shared_ptr<db::DBImpl> db, BatchWriter writer, std::uint32_t branch_cf,
                         std::map<std::uint64_t, BranchMeta> loaded, std::uint64_t next_branch_id)
    : db_(std::move(db)), write_(std::move(writer)), branch_cf_(branch_cf), next_branch_id_(next_branch_id) {
  for (auto& [id, meta] : loaded) branches_.emplace(id, std::make_unique<Branch>(std::move(meta)));
}

// ---- records ----

Result<ForkManager::Branch*> ForkManager::find_branch(std::uint64_t branch_id) const {
  // The lock covers the lookup only. Whoever reads the status through the returned pointer must
  // take table_mutex_ again, as verify_active does.
  std::shared_lock lock(table_mutex_);
  const auto it = branches_.find(branch_id);
  if (it == branches_.end()) return fail(DBError::invalid_argument(fmt::format("branch {} not found", branch_id)));
  return it->second.get();
}

std::shared_lock<std::shared_mutex> ForkManager::lock_for_write(Branch& branch) {
  // Held while waiting for the shared lock and released on return, so writers enter one at a time
  // but then run side by side.
  std::lock_guard turnstile(branch.turnstile);
  return std::shared_lock(branch.writes);
}

std::unique_lock<std::shared_mutex> ForkManager::lock_for_status_change(Branch& branch) {
  // Kept while the running writers finish: if A and B are writing when a merge arrives, a later
  // writer C waits here until the merge has its lock, and then for the merge to end.
  std::lock_guard turnstile(branch.turnstile);
  return std::unique_lock(branch.writes);
}

// Without the branch's write lock the answer may be outdated on return; writes, merges and
// discards therefore call this with the lock already held.
Status ForkManager::verify_active(std::uint64_t branch_id) const {
  ZUDUDOR_ASSIGN_OR_RETURN(const Branch* branch, find_branch(branch_id));
  // find_branch has released its own lock by now; one thread must not lock a shared_mutex twice.
  std::shared_lock lock(table_mutex_);
  if (branch->meta.status != BranchStatus::Active) {
    return fail(DBError::invalid_argument(
        fmt::format("branch {} is {}, not Active", branch_id, name_of(branch->meta.status))));
  }
  return {};
}

std::vector<BranchMeta> ForkManager::list_branches() const {
  std::shared_lock lock(table_mutex_);
  std::vector<BranchMeta> out;
  out.reserve(branches_.size());
  for (const auto& [id, branch] : branches_) out.push_back(branch->meta);
  return out;
}

// ---- fork ----

Result<std::uint64_t> ForkManager::fork_from(std::uint64_t parent_id, std::string_view label) {
  // Id 0 has no entry in the table, so the lookup would wrongly report the main data as not found.
  if (parent_id != 0) {
    std::shared_lock lock(table_mutex_);
    const auto it = branches_.find(parent_id);
    if (it == branches_.end()) {
      return fail(DBError::invalid_argument(fmt::format("parent branch {} not found", parent_id)));
    }
    if (it->second->meta.status != BranchStatus::Active) {
      return fail(DBError::invalid_argument(fmt::format("parent branch {} is not active", parent_id)));
    }
  }

  BranchMeta meta;
  {
    std::lock_guard fork_lock(fork_mutex_);
    // Taken for its number, which the record keeps, and released at once, so no snapshot stays
    // held for the life of the branch. branch_get passes no sequence number when it reads the
    // ancestors.
    const std::uint64_t snapshot_seq = db_->get_snapshot();
    db_->release_snapshot(snapshot_seq);
    const std::uint64_t id = next_branch_id_++;
    meta = BranchMeta{id, parent_id, snapshot_seq, util::now_millis(), BranchStatus::Active, std::string(label)};

    // Record and index entry share one batch because open loads only branches that the index lists
    // and that have a record.
    WriteBatch batch;
    batch.put_with_ttl(kRecordCf, branch_meta_key(id), to_json(meta), 0);
    ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::string> index, db_->get(kRecordCf, kBranchIndexKey));
    std::string entries = std::move(index).value_or(std::string());
    // For example, 19 bytes are cut to 19 / 8 * 8 = 16, two whole ids, and the new id then makes
    // 24.
    entries.resize(entries.size() / 8 * 8);  // a torn tail would misalign every later entry
    coding::put_fixed64_be(entries, id);
    batch.put_with_ttl(kRecordCf, kBranchIndexKey, entries, 0);
    ZUDUDOR_TRY(write_(std::move(batch)));
  }
  // Outside the fork lock, so that forks running together share their flushes. The branch
  // is listed whatever the flush says, as the database holds its record either way.
  const std::uint64_t id = meta.id;
  const Status durable = db_->flush(kRecordCf);
  {
    std::unique_lock lock(table_mutex_);
    // Moves meta away, which is why the id was copied out of it before.
    branches_.emplace(id, std::make_unique<Branch>(std::move(meta)));
  }
  ZUDUDOR_TRY(durable);
  return id;
}

// ---- reads and writes ----

Result<std::optional<std::string>> ForkManager::branch_get(std::uint64_t branch_id, std::uint32_t cf,
                                                           std::string_view key) const {
  std::uint64_t id = branch_id;
  for (std::size_t level = 0;; ++level) {
    // Tested before the main data is read: 64 branches take levels 0 to 63 and the main data level
    // 64, while a chain of 65 fails at level 65. The bound also ends the walk should stored parent
    // ids form a circle.
    if (level > kMaxChainDepth) return fail(DBError::other("branch chain too deep"));
    if (id == 0) return db_->get(cf, key);
    // The data is looked up before the table, so find_branch runs only when the walk must go on to
    // the parent.
    ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::string> stored, db_->get(branch_cf_, branch_data_key(id, cf, key)));
    if (stored) {
      const auto value = decode_branch_value(*stored);
      if (!value) {
        return fail(DBError::corruption(fmt::format("malformed value on branch {} in column family {}", id, cf)));
      }
      // A deletion ends the walk here; going on would bring back the value an ancestor may still
      // hold.
      if (value->deleted) return std::optional<std::string>();
      // value views these bytes, so it must not be used after the erase.
      stored->erase(0, 1);  // the tag
      return stored;
    }
    ZUDUDOR_ASSIGN_OR_RETURN(const Branch* branch, find_branch(id));
    // Read without table_mutex_, since commit_status changes only the status.
    id = branch->meta.parent_id;  // fixed at the fork
  }
}

Status ForkManager::branch_put(std::uint64_t branch_id, std::uint32_t cf, std::string_view key,
                               std::string_view value) {
  return write_on_branch(branch_id, cf, key, encode_branch_value(value));
}

Status ForkManager::branch_delete(std::uint64_t branch_id, std::uint32_t cf, std::string_view key) {
  return write_on_branch(branch_id, cf, key, encode_branch_deletion());
}

Status ForkManager::write_on_branch(std::uint64_t branch_id, std::uint32_t cf, std::string_view key,
                                    std::string stored) {
  ZUDUDOR_ASSIGN_OR_RETURN(Branch* branch, find_branch(branch_id));
  const auto write_lock = lock_for_write(*branch);
  // Checked under the lock: if it came before, a merge could finish in between and the write would
  // land on a Merged branch without being copied.
  ZUDUDOR_TRY(verify_active(branch_id));
  // A write the merge could not copy into the main data is refused now: taken, it would make
  // every merge of the branch fail.
  if (auto family = db_->get_cfd(cf); !family) return fail(std::move(family).error());
  WriteBatch batch;
  // The user's column family travels inside the key, while the entry itself goes to branch_cf_. A
  // later write of the same key replaces this entry, so a merge meets only the latest one.
  batch.put_with_ttl(branch_cf_, branch_data_key(branch_id, cf, key), stored, 0);
  return write_(std::move(batch));
}

// ---- status changes ----

Status ForkManager::merge_branch(std::uint64_t branch_id) {
  ZUDUDOR_ASSIGN_OR_RETURN(Branch* branch, find_branch(branch_id));
  // Held until return, so the keys scanned below are still the whole content of the branch when
  // its status is stored.
  const auto write_lock = lock_for_status_change(*branch);
  ZUDUDOR_TRY(verify_active(branch_id));
  WriteBatch batch;
  std::set<std::uint32_t> families;
  ZUDUDOR_TRY(add_branch_writes(branch_id, batch, families));
  // The copy goes as one write, which a Raft group takes only up to kMaxEntryBytes: refused
  // whole, the branch can still be brought under it (smaller values written over its largest
  // ones) or discarded.
  if (const std::uint64_t entry_bytes = raft::batch_entry_size(batch.encoded_size());
      entry_bytes > raft::kMaxEntryBytes) {
    return fail(DBError::invalid_argument(
        fmt::format("branch {} takes {} bytes to merge, more than the limit of {} bytes of one write; discard it or "
                    "write smaller values over its largest ones",
                    branch_id, entry_bytes, raft::kMaxEntryBytes)));
  }
  // The Merged record is written only once the copied data is durable: a flush of the
  // record's family (any fork's, or a full memtable's) could otherwise make the record
  // durable without the data.
  if (batch.count() != 0) {
    // The batch is moved away here, so families must already tell which column families to flush:
    // a thousand keys spread over families 0 and 3 need two flushes.
    ZUDUDOR_TRY(write_(std::move(batch)));
    for (const std::uint32_t cf : families) ZUDUDOR_TRY(db_->flush(cf));
  }
  return commit_status(*branch, BranchStatus::Merged);
}

Status ForkManager::discard_branch(std::uint64_t branch_id) {
  ZUDUDOR_ASSIGN_OR_RETURN(Branch* branch, find_branch(branch_id));
  const auto write_lock = lock_for_status_change(*branch);
  ZUDUDOR_TRY(verify_active(branch_id));
  return commit_status(*branch, BranchStatus::Discarded);
}

Status ForkManager::update_status(std::uint64_t branch_id, BranchStatus status) {
  ZUDUDOR_ASSIGN_OR_RETURN(Branch* branch, find_branch(branch_id));
  // No status is checked here, yet the lock is still needed: writes that passed their Active check
  // finish before the status changes.
  const auto write_lock = lock_for_status_change(*branch);
  return commit_status(*branch, status);
}

Status ForkManager::add_branch_writes(std::uint64_t branch_id, WriteBatch& batch,
                                     std::set<std::uint32_t>& families) const {
  return for_each_with_prefix(
      *db_, branch_cf_, branch_data_prefix(branch_id), [&](std::string_view stored_key, std::string_view stored) -> Status {
        // The scanned prefix vouches for 21 bytes but the header needs 25, so parsing can still
        // fail. An error here ends the merge before anything is written to the main data.
        const auto key = parse_branch_data_key(stored_key);
        const auto value = decode_branch_value(stored);
        if (!key || !value) {
          return fail(DBError::corruption(
              fmt::format("malformed entry of branch {} in column family {}", branch_id, branch_cf_)));
        }
        families.insert(key->cf);
        // A deletion must be carried over as one; skipped, the key would reappear from the main
        // data after the merge.
        if (value->deleted) {
          batch.delete_(key->cf, key->key);
        } else {
          batch.put_with_ttl(key->cf, key->key, value->value, 0);
        }
        return {};
      });
}

Status ForkManager::commit_status(Branch& branch, BranchStatus status) {
  BranchMeta updated;
  {
    std::shared_lock lock(table_mutex_);
    // Works on a copy, so the database write runs without table_mutex_ and a failure leaves the
    // branch untouched. The status cannot change meanwhile, as the caller holds the branch's lock
    // exclusively.
    updated = branch.meta;
  }
  updated.status = status;
  WriteBatch batch;
  batch.put_with_ttl(kRecordCf, branch_meta_key(updated.id), to_json(updated), 0);
  ZUDUDOR_TRY(write_(std::move(batch)));
  {
    std::unique_lock lock(table_mutex_);
    branch.meta.status = status;
  }
  return db_->flush(kRecordCf);
}

}  // namespace zududor::agent::fork
