// StateMachine: how a Raft group applies what it commits.
//
// The group's core thread owns its state machine and calls the three operations one at a
// time, each completed before the core handles its next message or timer; none of them is
// told an index or a term. Whatever an implementation shares with the rest of the program
// it guards itself. An operation that takes long holds up the group's heartbeats and
// elections, so implementations hand slow work (file writes) to threads of their own.
#pragma once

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
  // the result answers the entry's proposer.
  virtual ApplyResult apply(std::string data) = 0;

  // The state as snapshot bytes, for log compaction; nothing when none can be made.
  virtual std::optional<std::string> create_snapshot() { return std::nullopt; }

  // Replaces the state by the snapshot bytes of an InstallSnapshot request.
  virtual void restore_snapshot(std::string data) {}
};

}  // namespace zududor::raft
