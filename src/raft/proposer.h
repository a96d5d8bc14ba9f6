// Proposer: the proposing side of a Raft group's handle, which the group's users need
// (RaftNode implements it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "raft/state_machine.h"

namespace zududor::raft {

class Proposer {
 public:
  virtual ~Proposer() = default;

  // Proposes one entry and waits until it is committed and applied on the leader; returns
  // what the state machine's apply returned there. Fails without applying with the group's
  // own texts: "not leader, hint: {}" at a member that does not lead, "raft node closed"
  // once the group has stopped; "leadership lost" when the leader stepped down first (the
  // entry may still be applied under the next leader).
  virtual ApplyResult propose(std::string data) = 0;

  // Whether this member currently leads the group, and the leader it knows of.
  virtual bool is_leader() const = 0;
  virtual std::optional<std::uint64_t> leader_id() const = 0;
};

}  // namespace zududor::raft
