// ForkManager: copy-on-write branches of the key space of one database.
//
// A branch is forked from the main data (branch id 0: the database itself, addressed without
// any branch prefix) or from another active branch. A read on a branch falls through to its
// ancestors for every key the branch itself does not hold; a write on a branch stays on the
// branch; merging copies the branch's writes into the main data, whatever its parent;
// discarding gives the branch up. Every branch has a BranchMeta record, Active until it is
// merged or discarded; nothing is ever removed. The stored layout is in branch_keys.h.
//
// Guarantees:
// - Branch ids start at 1 and grow by one per fork, also across restarts: open continues
//   above every id found in the branch index and among the stored records. A fork that fails
//   after taking its id spends it.
// - Forks are serialised, so the branch index never loses an entry.
// - A write on a branch holds the branch's write lock shared across its Active check and its
//   database write; merge, discard and update_status hold it exclusively. So every accepted
//   write is either copied by a later merge or lands before a discard; none lands after.
// - Merge finds the branch's keys in the database (a scan of its data key prefix, which
//   nothing but this branch's writes can carry), so it copies everything ever written on
//   the branch, also before a restart, and never a record of another kind.
// - A status change is stored first and applied in memory only once the write succeeded; a
//   failed write leaves the branch as it was, in memory and on disk.
//
// Durability. The database does not replay its own write-ahead log: a reopen finds what its
// flushes wrote, and a kill loses the rest. Until branch operations go through a log that is
// replayed, one rule keeps the records recoverable: a record (fork, index, status) is written
// only once everything it stands for is durable, and is made durable (its column family
// flushed) before the operation returns. So a fork, merge or discard that returned survives a
// kill, and a branch never comes back Merged without the data it copied: merge writes the
// copied data, flushes its column families, and only then writes and flushes the record. A
// kill between the two leaves the branch Active with its data already in the main data;
// merging it again copies what the branch holds once more. Writes on a branch are not
// flushed: until they go through a replayed log, a kill may lose them (the branch that lost
// them comes back Active, and a later merge copies what it still holds).
//
// All operations are synchronous (the caller's thread does the database calls) and may run
// concurrently from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/batch_writer.h"
#include "agent/types.h"
#include "db/db_impl.h"

namespace zududor::agent::fork {

class ForkManager {
 public:
  // A read-through visits the requested branch and at most this many further levels (the
  // main data counts as one), so a chain of 64 branches still reaches the main data.
  static constexpr std::size_t kMaxChainDepth = 64;

  // Loads every branch listed in the branch index (records that are missing or unreadable
  // are skipped) and the next id. Branch data lives in column family `branch_cf`. Database
  // errors are returned. Writes go through `writer` (batch_writer.h; default: the database).
  static Result<std::unique_ptr<ForkManager>> open(std::shared_ptr<db::DBImpl> db, std::uint32_t branch_cf,
                                                   BatchWriter writer = {});

  // A new Active branch of `parent_id` (0: the main data) with the label; returns its id.
  // InvalidArgument "parent branch {} not found" / "parent branch {} is not active", or the
  // database's error (when only the flush failed, the branch is listed all the same).
  Result<std::uint64_t> fork_from(std::uint64_t parent_id, std::string_view label);

  // The key as seen from the branch: its own write or deletion, else its parent's, up to the
  // main data (branch 0 reads the main data directly). Any status reads. InvalidArgument
  // "branch {} not found" for a branch of the chain without a record; Other "branch chain
  // too deep" past kMaxChainDepth levels; Corruption for a branch value this manager did not
  // write.
  Result<std::optional<std::string>> branch_get(std::uint64_t branch_id, std::uint32_t cf,
                                                std::string_view key) const;
  // Writes the value (any bytes, the empty value included) on an Active branch. The errors
  // of verify_active (branch 0 has no record, so writing it fails "branch 0 not found"), or
  // UnknownColumnFamily for a family the database does not hold.
  Status branch_put(std::uint64_t branch_id, std::uint32_t cf, std::string_view key, std::string_view value);
  // Deletes the key on an Active branch: it reads as absent there and a merge deletes it
  // from the main data. The errors of branch_put.
  Status branch_delete(std::uint64_t branch_id, std::uint32_t cf, std::string_view key);

  // Copies every key written or deleted on the Active branch into the main data, in one
  // database write, and once that is durable marks the branch Merged. The errors of
  // verify_active, Corruption for a branch value this manager did not write, InvalidArgument
  // "branch {} takes {} bytes to merge, more than the limit of {} bytes of one write; ..." for
  // a copy larger than one Raft entry may be (raft::kMaxEntryBytes; nothing changed in either
  // case), or the database's error: when the copy itself failed nothing changed; when a later
  // step failed the branch may stay Active with its data copied, or be Merged in memory with
  // the database still retrying the flush of its record.
  Status merge_branch(std::uint64_t branch_id);
  // Marks the Active branch Discarded. The errors of verify_active or the database's (a
  // failed flush leaves the status changed in memory, the database retrying the flush).
  Status discard_branch(std::uint64_t branch_id);

  // Every branch record, whatever its status, in id order.
  std::vector<BranchMeta> list_branches() const;

  // InvalidArgument "branch {} not found", or "branch {} is {}, not Active" naming the status.
  Status verify_active(std::uint64_t branch_id) const;
  // Stores and then sets the branch's status, whatever it was (callers check the
  // transition). InvalidArgument "branch {} not found" or the database's error.
  Status update_status(std::uint64_t branch_id, BranchStatus status);

  ForkManager(const ForkManager&) = delete;
  ForkManager& operator=(const ForkManager&) = delete;

 private:
  // One branch: its record (the status is guarded by table_mutex_; the other fields never
  // change) and its write lock. Both kinds of lockers pass the turnstile on their way in, so
  // a waiting merge or discard holds back new writes instead of being starved by them.
  struct Branch {
    explicit Branch(BranchMeta m) : meta(std::move(m)) {}
    BranchMeta meta;
    std::mutex turnstile;
    std::shared_mutex writes;
  };
  static std::shared_lock<std::shared_mutex> lock_for_write(Branch& branch);
  static std::unique_lock<std::shared_mutex> lock_for_status_change(Branch& branch);

  ForkManager(std::shared_ptr<db::DBImpl> db, BatchWriter writer, std::uint32_t branch_cf,
              std::map<std::uint64_t, BranchMeta> loaded, std::uint64_t next_branch_id);

  // The branch, or InvalidArgument "branch {} not found". Branches are never removed, so the
  // pointer stays valid for the life of the manager.
  Result<Branch*> find_branch(std::uint64_t branch_id) const;
  // Writes a value or deletion on the branch under its shared write lock.
  Status write_on_branch(std::uint64_t branch_id, std::uint32_t cf, std::string_view key, std::string stored);
  // With the branch's write lock held exclusively: writes the record at its new status,
  // sets the status in memory, then flushes the record's column family.
  Status commit_status(Branch& branch, BranchStatus status);
  // Adds to `batch` the main-data operation of every key stored on the branch, and to
  // `families` the column family of each.
  Status add_branch_writes(std::uint64_t branch_id, engine::wal::WriteBatch& batch,
                           std::set<std::uint32_t>& families) const;

  const std::shared_ptr<db::DBImpl> db_;
  const BatchWriter write_;
  const std::uint32_t branch_cf_;

  // Serialises forks: the id, the read-modify-write of the branch index, the insert.
  std::mutex fork_mutex_;
  std::uint64_t next_branch_id_;  // guarded by fork_mutex_

  mutable std::shared_mutex table_mutex_;
  std::map<std::uint64_t, std::unique_ptr<Branch>> branches_;  // guarded by table_mutex_
};

}  // namespace zududor::agent::fork
