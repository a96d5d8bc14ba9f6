// RaftState: the Raft fields of one member and its role transitions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

namespace zududor::raft {

enum class Role : std::uint8_t { Follower = 0, Candidate = 1, Leader = 2 };

// How a leader streams entries to one follower. Requests with entries go out back to back,
// each continuing where the one before ended, up to a window of unanswered ones; a refusal or
// a lost request restarts the flow: a new epoch (answers to requests of earlier epochs move no
// counts), nothing counted out, and one request at a time (`probing`) until one succeeds.
struct PeerFlow {
  std::uint32_t in_flight = 0;
  std::uint64_t epoch = 0;
  bool probing = false;
};

struct RaftState {
  std::optional<std::uint64_t> voted_for;  // in current_term
  std::optional<std::uint64_t> leader_id;  // known for the current term
  std::set<std::uint64_t> votes_received;  // granted to this candidate, itself included
  std::map<std::uint64_t, std::uint64_t> next_index;   // leader only: per remote peer
  std::map<std::uint64_t, std::uint64_t> match_index;  // leader only: per remote peer
  // Leader only: per remote peer, the requests carrying entries that are out unanswered.
  std::map<std::uint64_t, PeerFlow> flow;
  std::uint64_t current_term = 0;
  std::uint64_t commit_index = 0;
  std::uint64_t last_applied = 0;
  Role role = Role::Follower;

  // Term + 1, votes for itself, forgets the leader.
  void become_candidate(std::uint64_t self);
  // Adopts `term` with no vote and `leader` as the known leader.
  void become_follower(std::uint64_t term, std::optional<std::uint64_t> leader);
  // Leads: every remote peer at next = last_index + 1, match = 0.
  void become_leader(std::uint64_t self, std::span<const std::uint64_t> remote_peers, std::uint64_t last_index);
};

}  // namespace zududor::raft
