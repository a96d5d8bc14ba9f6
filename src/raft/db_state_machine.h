// DbStateMachine: applies write-batch entries (entry_kind.h) to a database, bypassing the
// database's own write-ahead log: the group's Raft log is what makes them durable.
//
// Exactly once across crashes. The database keeps after a crash only what its flushed tables
// hold, and its column families flush separately, so one family may keep an entry that
// another lost. With each entry this state machine writes the entry's index under
// kAppliedIndexKey into every family the entry writes, in the same batch (applied_index.h).
// When the group is built it reads what every family's flushed tables hold under that key;
// entries up to the highest of those are then re-applied only to the families that do not
// hold them yet, so no merge operand or put lands twice and none is lost. Graph column
// families (whose tables answer no point lookups) get no record and no filtering.
//
// Compaction of the Raft log stops at the lowest index that some family has not yet flushed
// (durable_index); a family holding unflushed entries that compaction waits for is flushed
// in the background. A graph family has no record to tell what its tables hold, so the log
// keeps every entry from the first one written to a graph family since the group was built,
// and a group over a database with a graph family applies its whole log again when it is
// built (the other families still take only the entries they lack).
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/db_impl.h"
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
  ApplyResult apply(std::string data) override;
  // Applies the entry's batch with its index record, leaving out the operations on families
  // that already held the entry when the group was built. An entry that does not decode, or
  // that the database refuses, is an error for its proposer ("invalid write batch entry", or
  // the database error's text); nothing of it is written.
  ApplyResult apply_entry(std::uint64_t index, std::string data) override;
  // The lowest index that the flushed tables of all column families hold (0 when some family
  // holds none, or when a graph family exists). Remembers what each family holds, for apply_entry. A family holding an index
  // past `log_last_index` is an error.
  std::expected<std::optional<std::uint64_t>, std::string> resume_index(std::uint64_t log_last_index) override;
  std::uint64_t durable_index(std::uint64_t target) override;

 private:
  ApplyResult write(std::optional<std::uint64_t> index, std::string_view data);
  // Whether the family takes index records: it exists and is not a graph family.
  bool records_index(std::uint32_t cf_id) const;
  // The index that the family's flushed tables hold; 0 when none (or unreadable).
  std::uint64_t flushed_index(std::uint32_t cf_id) const;
  // Starts a background flush of the family unless one is running.
  void start_flush(std::uint32_t cf_id);

  std::shared_ptr<db::DBImpl> db_;
  // What each family's flushed tables held when the group was built, and the highest of it.
  std::unordered_map<std::uint32_t, std::uint64_t> held_at_start_;
  std::uint64_t replay_until_ = 0;
  // The last index written to each family since the group was built.
  std::map<std::uint32_t, std::uint64_t> last_written_;
  std::map<std::uint32_t, std::future<Status>> flushes_;
  // The first index written to each graph family since the group was built.
  std::map<std::uint32_t, std::uint64_t> graph_first_written_;
};

}  // namespace zududor::raft
