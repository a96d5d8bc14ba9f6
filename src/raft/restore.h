// How a member resumes from what its Raft WAL recorded: the term, the vote and the log as
// replayed, and where applying and committing resume given what its state machine holds.
#pragma once

#include <expected>
#include <string>

#include "raft/config.h"
#include "raft/log.h"
#include "raft/state.h"
#include "raft/state_machine.h"
#include "raft/wal_format.h"

namespace zududor::raft {

struct RestoredMember {
  RaftState state;
  RaftLog log;
};

// Asks the state machine where it resumes (StateMachine::resume_index). Errors: "failed to
// resume the state machine: {}", a state machine holding an index past the log's end, and one
// holding less than the log's first index (the entries between would be skipped): a member
// never starts with a gap; the text names the state (describe_durable_state), the WAL, the
// missing entries and what an operator can put back.
std::expected<RestoredMember, std::string> restore_member(const RaftConfig& config, RaftWalSnapshot replayed,
                                                          StateMachine& state_machine);

}  // namespace zududor::raft
