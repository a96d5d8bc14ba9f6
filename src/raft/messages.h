// The requests and answers of the Raft RPCs as the core sees them, and RaftMsg: the messages
// of a core's inbox, its only input besides its timers.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "raft/log.h"
#include "raft/state_machine.h"

namespace zududor::raft {

struct RequestVoteReq {
  std::uint64_t term = 0;
  std::uint64_t candidate_id = 0;
  std::uint64_t last_log_index = 0;
  std::uint64_t last_log_term = 0;
};

struct RequestVoteResp {
  std::uint64_t term = 0;
  bool vote_granted = false;

  friend bool operator==(const RequestVoteResp&, const RequestVoteResp&) = default;
};

struct AppendEntriesReq {
  std::vector<LogEntry> entries;
  std::uint64_t term = 0;
  std::uint64_t leader_id = 0;
  std::uint64_t prev_log_index = 0;
  std::uint64_t prev_log_term = 0;
  std::uint64_t leader_commit = 0;
};

struct AppendEntriesResp {
  std::uint64_t term = 0;
  std::uint64_t conflict_term = 0;
  std::uint64_t conflict_index = 0;
  bool success = false;

  friend bool operator==(const AppendEntriesResp&, const AppendEntriesResp&) = default;
};

struct InstallSnapshotReq {
  std::string data;
  std::uint64_t term = 0;
  std::uint64_t leader_id = 0;
  std::uint64_t last_included_index = 0;
  std::uint64_t last_included_term = 0;
};

struct InstallSnapshotResp {
  std::uint64_t term = 0;

  friend bool operator==(const InstallSnapshotResp&, const InstallSnapshotResp&) = default;
};

// Each request carries its one-shot reply. A reply the core never sets (the group stopped
// first) reaches its requester as a broken promise.
namespace msg {

struct AppendEntries {
  AppendEntriesReq request;
  std::promise<AppendEntriesResp> reply;
};
struct RequestVote {
  RequestVoteReq request;
  std::promise<RequestVoteResp> reply;
};
struct InstallSnapshot {
  InstallSnapshotReq request;
  std::promise<InstallSnapshotResp> reply;
};
// A peer's answer to an AppendEntries this core sent; match_index is the last index sent when
// the answer is a success, else 0.
struct ReplicationResult {
  std::uint64_t peer = 0;
  std::uint64_t term = 0;
  std::uint64_t match_index = 0;
  std::uint64_t conflict_term = 0;
  std::uint64_t conflict_index = 0;
  bool success = false;
};
// A peer's answer to a RequestVote this core sent.
struct VoteResult {
  std::uint64_t peer = 0;
  std::uint64_t term = 0;
  bool granted = false;
};
struct Propose {
  std::string data;
  std::promise<ApplyResult> reply;
};

}  // namespace msg

using RaftMsg = std::variant<msg::AppendEntries, msg::RequestVote, msg::InstallSnapshot, msg::ReplicationResult,
                             msg::VoteResult, msg::Propose>;

}  // namespace zududor::raft
