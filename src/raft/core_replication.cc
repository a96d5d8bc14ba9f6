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

using ResultKind = msg::ReplicationResult::Kind;

}  // namespace

void RaftCore::broadcast_append_entries(bool heartbeat) {
  const std::vector<std::uint64_t> remote = config_->remote_peer_ids();
  if (remote.empty()) return;  // a one-member group sends nothing
  for (const std::uint64_t peer : remote) send_append_entries_to(peer, heartbeat);
  metrics::RAFT_APPEND_ENTRIES_SENT_TOTAL.with({node_label_}).Increment();
}

void RaftCore::send_append_entries_to(std::uint64_t peer, bool heartbeat) {
  const bool in_flight = state_.append_in_flight.contains(peer);
  if (in_flight && !heartbeat) {
    state_.append_wanted.insert(peer);  // goes out when the request in flight is answered
    return;
  }
  const auto next_it = state_.next_index.find(peer);
  const std::uint64_t next = next_it == state_.next_index.end() ? 1 : next_it->second;
  AppendEntriesReq request;
  request.prev_log_index = next - 1;
  request.prev_log_term = log_.term_at(request.prev_log_index).value_or(0);
  if (!in_flight) {
    std::size_t bytes = 0;
    for (const LogEntry& entry : log_.slice(next, kMaxEntriesPerAppend)) {
      if (!request.entries.empty() && bytes + entry.data.size() > kMaxAppendBytes) break;
      bytes += entry.data.size();
      request.entries.push_back(entry);
    }
    if (next <= log_.snapshot_index() && next <= log_.last_index()) {
      LOG_WARN("[raft {}] peer {} needs index {}, compacted away; it cannot be brought up to date", node_id_, peer,
               next);
    }
  }
  request.term = state_.current_term;
  request.leader_id = node_id_;
  request.leader_commit = state_.commit_index;
  request.compaction_floor = leader_compaction_floor();
  const ResultKind kind = in_flight ? ResultKind::Probe : request.entries.empty() ? ResultKind::Empty : ResultKind::Entries;
  if (kind == ResultKind::Entries) {
    state_.append_in_flight.insert(peer);
    state_.append_wanted.erase(peer);
  }
  const std::uint64_t last_sent = request.entries.empty() ? request.prev_log_index : request.entries.back().index;
  deps_.transport->append_entries(
      peer, std::move(request),
      [shared = shared_, peer, last_sent, kind, term = state_.current_term, round = read_round_,
       sent_at = deps_.clock->now()](std::expected<AppendEntriesResp, std::string> answer) {
        if (!answer) {
          LOG_DEBUG("[raft] append_entries to peer {} failed: {}", peer, answer.error());
          // The core must learn that the peer's request in flight is gone.
          if (kind == ResultKind::Entries) {
            shared->inbox.push(msg::ReplicationResult{.peer = peer, .request_term = term, .answered = false, .kind = kind});
          }
          return;
        }
        shared->inbox.push(msg::ReplicationResult{peer, term, answer->term, answer->success ? last_sent : 0,
                                                  answer->conflict_term, answer->conflict_index, answer->success,
                                                  true, kind, round, sent_at});
      });
}

std::uint64_t RaftCore::leader_compaction_floor() const {
  std::uint64_t floor = state_.commit_index;
  for (const std::uint64_t peer : config_->remote_peer_ids()) {
    const auto match = state_.match_index.find(peer);
    floor = std::min(floor, match == state_.match_index.end() ? 0 : match->second);
  }
  return floor;
}

std::uint64_t RaftCore::next_after_refusal(const msg::ReplicationResult& result, std::uint64_t next) const {
  if (result.conflict_term != 0) {
    // Skip the peer's whole run of conflict_term, or ours of it when we hold that term: the
    // entry after our last one of that term is the first that can differ.
    for (std::uint64_t i = std::min(result.conflict_index, log_.last_index()); i > log_.snapshot_index(); --i) {
      const std::uint64_t term = *log_.term_at(i);
      if (term == result.conflict_term) {
        // Walk to our last entry of that term.
        std::uint64_t last = i;
        while (last < log_.last_index() && *log_.term_at(last + 1) == result.conflict_term) ++last;
        return last + 1;
      }
      if (term < result.conflict_term) break;
    }
    return result.conflict_index;
  }
  if (result.conflict_index != 0) return result.conflict_index;
  return next > 0 ? next - 1 : 0;
}

void RaftCore::handle_replication_ack(const msg::ReplicationResult& result) {
  if (result.answered && result.term > state_.current_term) {
    step_down(result.term, std::nullopt);
    return;
  }
  // Answers to an earlier leadership say nothing about the log as it is now.
  if (state_.role != Role::Leader || result.request_term != state_.current_term) return;
  note_read_round(result);
  note_lease_ack(result);
  const std::uint64_t peer = result.peer;
  if (result.kind == ResultKind::Entries) state_.append_in_flight.erase(peer);
  if (!result.answered) return;  // the next heartbeat tries again
  std::uint64_t& match = state_.match_index[peer];
  std::uint64_t& next = state_.next_index.try_emplace(peer, 1).first->second;
  if (result.success) {
    // Within one term a follower never loses what it acknowledged: answers that arrive out
    // of order move nothing back.
    match = std::max(match, result.match_index);
    next = std::max(next, match + 1);
  } else {
    if (result.kind == ResultKind::Probe) return;  // the request in flight will be refused too
    // Every member holds the entries up to the snapshot index: the log is never compacted
    // past what all of them hold, and those entries are committed, so never replaced.
    const std::uint64_t lowest = std::max(match, log_.snapshot_index()) + 1;
    next = std::clamp(next_after_refusal(result, next), lowest, log_.last_index() + 1);
  }
  const bool more = next <= log_.last_index() || state_.append_wanted.contains(peer);
  if (!result.success || (result.kind == ResultKind::Entries && more)) send_append_entries_to(peer);
}

void RaftCore::maybe_advance_commit() {
  if (state_.role != Role::Leader) return;
  // The highest index a majority holds: this member counts for what its WAL made durable.
  std::vector<std::uint64_t> held{std::min(durable_index_, log_.last_index())};
  for (const std::uint64_t peer : config_->remote_peer_ids()) {
    const auto match = state_.match_index.find(peer);
    held.push_back(match == state_.match_index.end() ? 0 : match->second);
  }
  const std::size_t majority = config_->peers.size() / 2 + 1;
  std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(majority - 1), held.end(),
                   std::greater<>());
  const std::uint64_t n = held[majority - 1];
  // Entries of earlier terms are committed only under an entry of the leader's own term.
  if (n > state_.commit_index && log_.term_at(n) == state_.current_term) state_.commit_index = n;
}

std::optional<AppendEntriesResp> RaftCore::handle_append_entries(const AppendEntriesReq& request) {
  if (request.term > state_.current_term && !step_down(request.term, request.leader_id)) return std::nullopt;
  if (request.term < state_.current_term) return AppendEntriesResp{state_.current_term, 0, 0, false};
  if (state_.role != Role::Follower) follow_in_current_term();
  update_leader(request.leader_id);
  note_heard_from_leader();

  std::uint64_t prev_index = request.prev_log_index;
  std::uint64_t prev_term = request.prev_log_term;
  std::span<const LogEntry> entries = request.entries;
  if (prev_index < log_.snapshot_index()) {
    // What this member compacted is committed, so the leader holds it alike: check the
    // request from the snapshot index on.
    while (!entries.empty() && entries.front().index <= log_.snapshot_index()) entries = entries.subspan(1);
    prev_index = log_.snapshot_index();
    prev_term = log_.snapshot_term();
  }
  const std::optional<std::uint64_t> written = log_.maybe_append(prev_index, prev_term, entries);
  if (!written) {
    if (prev_index > log_.last_index()) {
      // The log is short: the leader can go straight to its end.
      return AppendEntriesResp{state_.current_term, 0, log_.last_index() + 1, false};
    }
    // A term conflict: report the term and where this log's run of it starts (committed
    // entries match every leader's, so not before the commit index).
    const std::uint64_t conflict_term = *log_.term_at(prev_index);
    const std::uint64_t floor = std::max(log_.snapshot_index(), state_.commit_index);
    std::uint64_t first = prev_index;
    while (first - 1 > floor && log_.term_at(first - 1) == conflict_term) --first;
    return AppendEntriesResp{state_.current_term, conflict_term, first, false};
  }
  // The entries are durable before the leader may count them. Only what this request wrote
  // goes to the WAL: an entries record replaces everything after its first index.
  if (*written != 0 && !persist_entries(log_.slice(*written, log_.last_index() - *written + 1))) return std::nullopt;
  // Only what this request confirmed matches the leader's log may be committed: entries past
  // it may still be ones the leader has replaced.
  const std::uint64_t confirmed = entries.empty() ? prev_index : entries.back().index;
  // Entries written earlier without waiting (while this member led) are durable before they
  // are acknowledged.
  if (durable_index_ < confirmed && !persist_hard_state()) return std::nullopt;
  if (request.leader_commit > state_.commit_index) {
    state_.commit_index = std::max(state_.commit_index, std::min(request.leader_commit, confirmed));
  }
  compaction_floor_ = std::max(compaction_floor_, std::min(request.compaction_floor, state_.commit_index));
  return AppendEntriesResp{state_.current_term, 0, 0, true};
}

std::optional<InstallSnapshotResp> RaftCore::handle_install_snapshot(InstallSnapshotReq request) {
  if (request.term > state_.current_term && !step_down(request.term, request.leader_id)) return std::nullopt;
  if (request.term < state_.current_term) return InstallSnapshotResp{state_.current_term};
  if (state_.role != Role::Follower) follow_in_current_term();
  update_leader(request.leader_id);
  note_heard_from_leader();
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
    }
    if (!persist_hard_state()) return std::nullopt;
  }
  return InstallSnapshotResp{state_.current_term};
}

}  // namespace zududor::raft
