// DbStateMachine: applies write-batch entries (entry_kind.h) to a database, bypassing the
// database's own write-ahead log: the group's Raft log is what makes them durable.
//
// Exactly once across crashes. The database keeps after a crash only what its flushed tables
// hold, and its column families flush separately, so one family may keep an entry that
// another lost. With each entry this state machine writes the entry's index under
// kAppliedIndexKey into every family the entry writes, in the same batch (applied_index.h);
// graph families too, whose members flush together into ordinary tables that answer the
// lookup. When the group is built it reads what every family's flushed tables hold under that
// key; entries up to the highest of those are then re-applied only to the families that do
// not hold them yet, so no merge operand or put lands twice and none is lost.
//
// Compaction of the Raft log stops at the lowest index that some family has not yet flushed
// (flushed_through); a family holding unflushed entries that compaction waits for is flushed
// in the background.
//
// The durable point. A family's record tells the last entry that wrote to it, not whether
// entries after it ever did, so the records alone cannot show that the database holds less
// than a compacted log needs (restored from an older copy, or its files replaced). Before the
// log may be compacted through an index, that index is recorded under kDurableIndexKey in the
// system family and flushed (record_durable): the log is never compacted past the flushed
// record, and resume_index never answers less than it, so a database that lost what the
// record claims, or the record itself, answers an index below the log's first one and the
// group does not start (restore.h).
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/db_impl.h"
#include "db/applied_index.h"
#include "raft/state_machine.h"

namespace zududor::raft {

class DbStateMachine final : public StateMachine {
 public:
  explicit DbStateMachine(std::shared_ptr<db::DBImpl> db);
  // Waits for the flushes it started.
  ~DbStateMachine() override;
  DbStateMachine(const DbStateMachine&) = delete;
  DbStateMachine& operator=(const DbStateMachine&) = delete;

  // Applies the entry's batch without recording an index (the core calls apply_entry).
  ApplyResult apply(std::string_view data) override;
  // Applies the entry's batch with its index record, leaving out the operations on families
  // that already held the entry when the group was built. An entry that does not decode, or
  // that the database refuses, is an error for its proposer ("invalid write batch entry", or
  // the database error's text); nothing of it is written.
  ApplyResult apply_entry(std::uint64_t index, std::string_view data) override;
  // apply_entry (or, without an index, apply) of a batch the caller holds decoded or built.
  ApplyResult apply_batch(std::optional<std::uint64_t> index, engine::wal::WriteBatch batch) {
    return write(index, std::move(batch));
  }
  // The higher of the durable point and the lowest index that the flushed tables of all
  // column families hold (0 when some family holds none): through it the database holds every
  // entry. Remembers what each family holds, for apply_entry. A family or durable point
  // holding an index past `log_last_index` is an error.
  std::expected<std::optional<std::uint64_t>, std::string> resume_index(std::uint64_t log_last_index) override;
  // record_durable(flushed_through(target)).
  std::uint64_t durable_index(std::uint64_t target) override;
  std::string describe_durable_state() const override;
  bool tells_a_gap() const override { return !written_without_durable_point_; }
  // Writes the durable point and flushes the system family before it answers.
  std::expected<void, std::string> adopt_log_start(std::uint64_t first) override;

  // The highest index, at most `target`, through which every family has flushed what was
  // written to it; starts background flushes of the families that hold it back.
  std::uint64_t flushed_through(std::uint64_t target);
  // Records `index` as the durable point (the caller's state holds every entry through it
  // without the log) and returns the highest index, at most `index`, whose record is flushed:
  // how far the log may be compacted. Flushes the record in the background.
  std::uint64_t record_durable(std::uint64_t index);
  // The durable point the database held when the group was built (after resume_index).
  std::uint64_t durable_at_start() const { return durable_at_start_; }

 private:
  ApplyResult write(std::optional<std::uint64_t> index, std::string_view data);
  ApplyResult write(std::optional<std::uint64_t> index, engine::wal::WriteBatch batch);
  // The index that the family's flushed tables hold under `key`; 0 when none (or unreadable).
  std::uint64_t flushed_index(std::uint32_t cf_id, std::string_view key = db::kAppliedIndexKey) const;
  // Starts a background flush of the family unless one is running.
  void start_flush(std::uint32_t cf_id);

  std::shared_ptr<db::DBImpl> db_;
  // What each family's flushed tables held when the group was built, and the highest of it.
  std::unordered_map<std::uint32_t, std::uint64_t> held_at_start_;
  std::uint64_t replay_until_ = 0;
  // The last index written to each family since the group was built.
  std::map<std::uint32_t, std::uint64_t> last_written_;
  std::map<std::uint32_t, std::future<Status>> flushes_;
  // The durable point: as flushed when the group was built, and the last one written.
  std::uint64_t durable_at_start_ = 0;
  // Set by resume_index: the database holds applied entries but no durable point.
  bool written_without_durable_point_ = false;
  std::uint64_t durable_written_ = 0;
};

}  // namespace zududor::raft
