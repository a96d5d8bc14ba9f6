/*
 * Role transitions edit fields in memory only; persisting the term and vote is left to the caller.
 */
#include "raft/state.h"

namespace zududor::raft {

void RaftState::become_candidate(std::uint64_t self) {
  ++current_term;
  role = Role::Candidate;
  voted_for = self;
  leader_id.reset();
  votes_received = {self};
}

void RaftState::become_follower(std::uint64_t term, std::optional<std::uint64_t> leader) {
  current_term = term;
  voted_for.reset();
  role = Role::Follower;
  leader_id = leader;
  votes_received.clear();
  flow.clear();
}

void RaftState::become_leader(std::uint64_t self, std::span<const std::uint64_t> remote_peers,
                              std::uint64_t last_index) {
  role = Role::Leader;
  leader_id = self;
  votes_received.clear();
  next_index.clear();
  match_index.clear();
  flow.clear();
  for (const std::uint64_t peer : remote_peers) {
    // With last_index 7, next is 8: optimistically assumes the peer holds the whole log, while
    // match 0 claims nothing until it confirms.
    next_index[peer] = last_index + 1;
    match_index[peer] = 0;
  }
}

}  // namespace zududor::raft
