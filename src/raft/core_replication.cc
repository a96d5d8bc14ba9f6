// Log replication of RaftCore: AppendEntries sent and received, InstallSnapshot received, and
// the leader's commit rule.
#include <fmt/format.h>

#include <algorithm>

#include "metrics/metrics.h"
#include "raft/core.h"
#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::node";

}  // namespace

void RaftCore::broadcast_append_entries() {
  const std::vector<std::uint64_t> remote = config_->remote_peer_ids();
  if (remote.empty()) return;  // a one-member group sends nothing
  for (const std::uint64_t peer : remote) send_append_entries_to(peer);
  metrics::RAFT_APPEND_ENTRIES_SENT_TOTAL.with({node_label_}).Increment();
}

void RaftCore::send_append_entries_to(std::uint64_t peer) {
  const auto next_it = state_.next_index.find(peer);
  const std::uint64_t next = next_it == state_.next_index.end() ? 1 : next_it->second;
  AppendEntriesReq request;
  request.prev_log_index = next - 1;
  request.prev_log_term = log_.term_at(request.prev_log_index).value_or(0);
  request.entries = log_.entries_from(next, kMaxEntriesPerAppend);
  request.term = state_.current_term;
  request.leader_id = node_id_;
  request.leader_commit = state_.commit_index;
  const std::uint64_t last_sent = request.entries.empty() ? request.prev_log_index : request.entries.back().index;
  deps_.transport->append_entries(
      peer, std::move(request),
      [shared = shared_, peer, last_sent](std::expected<AppendEntriesResp, std::string> answer) {
        if (!answer) {
          LOG_DEBUG("[raft] append_entries to peer {} failed: {}", peer, answer.error());
          return;
        }
        shared->inbox.push(msg::ReplicationResult{peer, answer->term, answer->success ? last_sent : 0,
                                                  answer->conflict_term, answer->conflict_index, answer->success});
      });
}

void RaftCore::handle_replication_ack(const msg::ReplicationResult& result) {
  if (result.term > state_.current_term) {
    step_down(result.term, std::nullopt);
    return;
  }
  if (state_.role != Role::Leader) return;
  if (result.success) {
    std::uint64_t& match = state_.match_index[result.peer];
    match = std::max(match, result.match_index);
    state_.next_index[result.peer] = result.match_index + 1;
    return;
  }
  const auto next_it = state_.next_index.find(result.peer);
  const std::uint64_t next = next_it == state_.next_index.end() ? 1 : next_it->second;
  std::uint64_t new_next = result.conflict_index != 0 ? result.conflict_index : (next > 0 ? next - 1 : 0);
  state_.next_index[result.peer] = std::max<std::uint64_t>(new_next, 1);
  send_append_entries_to(result.peer);
}

void RaftCore::maybe_advance_commit() {
  if (state_.role != Role::Leader) return;
  const std::size_t members = config_->peers.size();
  for (std::uint64_t n = log_.last_index(); n > state_.commit_index; --n) {
    // Entries of earlier terms are committed only under an entry of the leader's own term.
    if (log_.term_at(n) != state_.current_term) continue;
    bool committed = false;
    if (!state_.match_index.empty()) {
      std::size_t stored = 1;  // this node, which persisted the entry before counting it
      for (const auto& [peer, match] : state_.match_index) stored += match >= n ? 1 : 0;
      committed = stored > members / 2;
    } else {
      committed = members < 2;
    }
    if (committed) {
      state_.commit_index = n;
      return;
    }
  }
}

std::optional<AppendEntriesResp> RaftCore::handle_append_entries(const AppendEntriesReq& request) {
  if (request.term > state_.current_term && !step_down(request.term, request.leader_id)) return std::nullopt;
  if (request.term < state_.current_term) return AppendEntriesResp{state_.current_term, 0, 0, false};
  update_leader(request.leader_id);
  if (!log_.maybe_append(request.prev_log_index, request.prev_log_term, request.entries)) {
    return AppendEntriesResp{state_.current_term, log_.term_at(request.prev_log_index).value_or(0),
                             request.prev_log_index, false};
  }
  // The entries are durable before the leader may count them.
  if (!persist_entries(request.entries)) return std::nullopt;
  // Only what this request confirmed matches the leader's log may be committed: entries past
  // it may still be ones the leader has replaced.
  const std::uint64_t confirmed = request.prev_log_index + request.entries.size();
  if (request.leader_commit > state_.commit_index) {
    state_.commit_index = std::max(state_.commit_index, std::min({request.leader_commit, confirmed, log_.last_index()}));
  }
  return AppendEntriesResp{state_.current_term, 0, 0, true};
}

std::optional<InstallSnapshotResp> RaftCore::handle_install_snapshot(InstallSnapshotReq request) {
  if (request.term > state_.current_term && !step_down(request.term, request.leader_id)) return std::nullopt;
  if (request.term < state_.current_term) return InstallSnapshotResp{state_.current_term};
  update_leader(request.leader_id);
  if (request.last_included_index > state_.commit_index) {
    if (!request.data.empty()) state_machine_->restore_snapshot(std::move(request.data));
    log_.compact(request.last_included_index, request.last_included_term);
    state_.commit_index = request.last_included_index;
    state_.last_applied = request.last_included_index;
    if (wal_) {
      // The compaction is recorded too, or a replay would rebuild the log without it.
      if (auto persisted = wal_->persist_truncate(request.last_included_index, request.last_included_term);
          !persisted) {
        fail_stop("raft WAL: failed to persist truncate", persisted.error());
        return std::nullopt;
      }
      if (!persist_hard_state()) return std::nullopt;
    }
  }
  return InstallSnapshotResp{state_.current_term};
}

}  // namespace zududor::raft
