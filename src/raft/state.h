// RaftState: the Raft fields of one member and its role transitions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

namespace zududor::raft {

enum class Role : std::uint8_t { Follower = 0, Candidate = 1, Leader = 2 };

struct RaftState {
  std::optional<std::uint64_t> voted_for;  // in current_term
  std::optional<std::uint64_t> leader_id;  // known for the current term
  std::set<std::uint64_t> votes_received;  // granted to this candidate, itself included
  std::map<std::uint64_t, std::uint64_t> next_index;   // leader only: per remote peer
  std::map<std::uint64_t, std::uint64_t> match_index;  // leader only: per remote peer
  // Leader only: the remote peers with a request carrying entries in flight (at most one
  // each), and those that have entries waiting for that request's answer.
  std::set<std::uint64_t> append_in_flight;
  std::set<std::uint64_t> append_wanted;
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
