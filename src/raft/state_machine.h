// StateMachine: how a Raft group applies what it commits.
//
// The group's core thread owns its state machine and calls the operations one at a time,
// each completed before the core handles its next message or timer. Whatever an
// implementation shares with the rest of the program it guards itself. An operation that
// takes long holds up the group's heartbeats and elections, so implementations hand slow work
// (file writes) to threads of their own.
//
// Restarts. A group whose log survives in a Raft WAL resumes applying after a restart. A
// state machine that keeps its own durable record of the entries it holds (resume_index,
// apply_entry) is resumed exactly after them and keeps the log from being compacted past
// what it has made durable (durable_index); one that keeps no such record is re-applied
// from the log's first index, or not at all, as the group's configuration says.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zududor::raft {

// What applying one entry produced: response bytes for the entry's proposer (often empty),
// or the error text the proposer gets instead of success. Either way the entry counts as
// applied.
using ApplyResult = std::expected<std::string, std::string>;

class StateMachine {
 public:
  virtual ~StateMachine() = default;

  // Applies the data of one committed entry, exactly the bytes that were proposed. Called on
  // every member once per committed entry with non-empty data, in log order. On the leader
  // the result answers the entry's proposer. `data` is the log's own copy, valid during the
  // call only: an implementation keeps what it needs.
  virtual ApplyResult apply(std::string_view data) = 0;

  // apply() for the entry at `index`; the core calls this one. State machines that record
  // the index of what they apply override it; the default applies the data.
  virtual ApplyResult apply_entry(std::uint64_t index, std::string_view data) { return apply(data); }

  // Asked once, before a group with a WAL runs, with the last index of the log it restored:
  // the index through which this state machine still holds every entry's effects, or nothing
  // when it keeps no such record. An error text stops the group from being built (a state
  // machine holding entries past the log's end would take new entries for ones it holds), and
  // so does an index below the log's first one (restore.h): the answer must never claim less
  // than the state holds, or a compacted log refuses a sound state.
  virtual std::expected<std::optional<std::uint64_t>, std::string> resume_index(std::uint64_t log_last_index) {
    return std::nullopt;
  }

  // Where the state that resume_index speaks of lives (files, folders), for an operator who
  // must repair it: named in the error of a member that cannot start because that state holds
  // less than its log needs. Empty when there is nothing to name.
  virtual std::string describe_durable_state() const { return {}; }

  // Whether resume_index can tell a state that lost entries from one that holds every entry
  // below the log's first index. A state written before it recorded where its log may begin
  // cannot: restore then trusts that the log was compacted only past what the state made
  // durable, as the version that wrote it did, and calls adopt_log_start. Asked after
  // resume_index.
  virtual bool tells_a_gap() const { return true; }
  // Makes the state record, durably, that it holds every entry through `first` (the log's
  // first index), so that from now on a gap below the log is told. An error text stops the
  // group from being built.
  virtual std::expected<void, std::string> adopt_log_start(std::uint64_t first) { return {}; }

  // Log compaction would drop the entries through `target` (at most the applied index).
  // Returns the highest index, at most `target`, through which the effects of the applied
  // entries survive a crash without the log; the log is never compacted past it. May start
  // work (flushes) so that a later call can return more. The default: everything applied.
  virtual std::uint64_t durable_index(std::uint64_t target) { return target; }

  // The state as snapshot bytes, for log compaction; nothing when none can be made.
  virtual std::optional<std::string> create_snapshot() { return std::nullopt; }

  // Replaces the state by the snapshot bytes of an InstallSnapshot request.
  virtual void restore_snapshot(std::string data) {}
};

}  // namespace zududor::raft
