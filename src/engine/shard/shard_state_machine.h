// ShardStateMachine: the state machine of a shard group. It applies the group's write batches
// and its Seed entries (shard_keys.h) to the shard's database through a DbStateMachine, so
// both follow that machine's exactly-once rules across crashes, and it keeps the keys the
// shard holds, which it publishes to a ShardKeysView for readers on other threads.
//
// Entries, applied in log order alike on every replica:
//   - a write batch with a key the shard does not take (takes()) is refused whole, nothing of
//     it written (outside_keys: "shard split: key {} is outside the keys {} of shard {}");
//   - guarded deletes (guarded_delete.h) are refused whole like a batch; each key that holds
//     the given value when the entry is applied is deleted, the others are left as they are;
//   - Seed {child, [k, e)} with the shard's keys [s, t): when [s, t) meets [k, e) and s < k,
//     the child's folder gets the keys [k, t) as they stand at this entry (Children::seed),
//     the shard deletes them and keeps [s, k). When [s, t) does not meet [k, e), the child's
//     folder is made empty. A Seed that meets the keys at or below s changes nothing and is
//     refused: "shard {} cannot hand the keys {} to shard {}: they reach below its keys {}".
// The shard's keys record goes into every column family with the entry, and the deletes and
// the record are one batch: a replica that restarts resumes from a record that matches what
// each family holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "db/db_impl.h"
#include "engine/shard/guarded_delete.h"
#include "engine/shard/shard_keys.h"
#include "raft/db_state_machine.h"
#include "raft/state_machine.h"

namespace zududor::engine::shard {

class ShardStateMachine final : public raft::StateMachine {
 public:
  // What a Seed entry asks of the node hosting the replica; called on the group's core thread.
  class Children {
   public:
    virtual ~Children() = default;
    // Makes shard `child`'s folder, holding `parent`'s keys in `copy` (read now) when set,
    // recorded as the child's keys; an empty folder otherwise. Nothing when the folder exists
    // (an entry applied again after a restart, or a child made by an earlier entry) or when
    // the child was deleted for good. An error leaves no folder and fails the entry.
    virtual Status seed(std::uint64_t child, const std::optional<KeyRange>& copy, db::DBImpl& parent) = 0;
  };

  ShardStateMachine(std::uint64_t shard_id, std::shared_ptr<db::DBImpl> db, std::shared_ptr<ShardKeysView> view,
                    Children& children);

  raft::ApplyResult apply(std::string_view data) override;
  raft::ApplyResult apply_entry(std::uint64_t index, std::string_view data) override;
  // The database's resume index; the keys are read from the family that index comes from.
  std::expected<std::optional<std::uint64_t>, std::string> resume_index(std::uint64_t log_last_index) override;
  std::uint64_t durable_index(std::uint64_t target) override { return db_machine_.durable_index(target); }
  std::string describe_durable_state() const override { return db_machine_.describe_durable_state(); }
  bool tells_a_gap() const override { return db_machine_.tells_a_gap(); }
  std::expected<void, std::string> adopt_log_start(std::uint64_t first) override {
    return db_machine_.adopt_log_start(first);
  }

 private:
  raft::ApplyResult apply_at(std::optional<std::uint64_t> index, std::string_view data);
  raft::ApplyResult write(std::optional<std::uint64_t> index, engine::wal::WriteBatch batch);
  raft::ApplyResult seed(std::optional<std::uint64_t> index, const SeedEntry& entry);
  // Deletes each key that still holds the given value; refuses the entry when a key lies
  // outside the shard's keys.
  raft::ApplyResult guarded_delete(std::optional<std::uint64_t> index, std::span<const GuardedDelete> deletes);

  const std::uint64_t shard_id_;
  std::shared_ptr<db::DBImpl> db_;
  raft::DbStateMachine db_machine_;
  KeyRange keys_;
  std::shared_ptr<ShardKeysView> view_;
  Children& children_;
};

}  // namespace zududor::engine::shard
