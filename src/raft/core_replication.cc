// Log replication of RaftCore: AppendEntries sent and received, InstallSnapshot received, and
// the leader's commit rule.
#include <fmt/format.h>

#include <algorithm>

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
  metrics_.append_entries_sent.Increment();
}

void RaftCore::send_append_entries_to(std::uint64_t peer, bool heartbeat) {
  const PeerFlow& flow = state_.flow[peer];
  const std::uint64_t& next = state_.next_index.try_emplace(peer, 1).first->second;
  auto window_open = [&] {
    return flow.in_flight == 0 || (!flow.probing && flow.in_flight < kMaxAppendsInFlight);
  };
  bool sent = false;
  std::size_t bytes = 0;
  while (window_open() && next <= log_.last_index() && bytes < kMaxAppendBytes) {
    sent = true;
    const std::optional<std::size_t> carried = send_append_request(peer, ResultKind::Entries);
    if (!carried) break;
    bytes += *carried;
  }
  if (heartbeat && !sent) send_append_request(peer, flow.in_flight == 0 ? ResultKind::Empty : ResultKind::Probe);
}

std::optional<std::size_t> RaftCore::send_append_request(std::uint64_t peer, ResultKind kind) {
  PeerFlow& flow = state_.flow[peer];
  std::uint64_t& next = state_.next_index.try_emplace(peer, 1).first->second;
  AppendEntriesReq request;
  // A heartbeat while entries are out may overtake them: it asks only for what the peer is
  // known to hold, which it takes whatever it has received so far.
  request.prev_log_index = kind == ResultKind::Probe ? state_.match_index[peer] : next - 1;
  std::size_t bytes = 0;  // entry data carried
  if (kind == ResultKind::Entries) {
    for (const LogEntry& entry : log_.slice(next, kMaxEntriesPerAppend)) {
      if (!request.entries.empty() && bytes + entry.data.size() > kMaxAppendBytes) break;
      bytes += entry.data.size();
      request.entries.push_back(entry);
    }
    if (request.entries.empty()) {
      LOG_WARN("[raft {}] peer {} needs index {}, compacted away; it cannot be brought up to date", node_id_, peer,
               next);
      kind = ResultKind::Empty;
    }
  }
  request.prev_log_term = log_.term_at(request.prev_log_index).value_or(0);
  request.term = state_.current_term;
  request.leader_id = node_id_;
  request.leader_commit = state_.commit_index;
  request.compaction_floor = leader_compaction_floor();
  const std::uint64_t prev_index = request.prev_log_index;
  const std::uint64_t last_sent = request.entries.empty() ? prev_index : request.entries.back().index;
  if (kind == ResultKind::Entries) {
    ++flow.in_flight;
    next = last_sent + 1;  // the next request continues where this one ends
  }
  deps_.transport->append_entries(
      peer, std::move(request),
      [shared = shared_, peer, prev_index, last_sent, kind, epoch = flow.epoch, term = state_.current_term,
       round = read_round_, sent_at = deps_.clock->now()](std::expected<AppendEntriesResp, std::string> answer) {
        if (!answer) {
          LOG_DEBUG("[raft] append_entries to peer {} failed: {}", peer, answer.error());
          // The core must learn that a request of the peer's flow is gone.
          if (kind == ResultKind::Entries) {
            shared->inbox.push(msg::ReplicationResult{
                .peer = peer, .request_term = term, .epoch = epoch, .prev_index = prev_index, .answered = false,
                .kind = kind});
          }
          return;
        }
        shared->inbox.push(msg::ReplicationResult{.peer = peer,
                                                  .request_term = term,
                                                  .epoch = epoch,
                                                  .prev_index = prev_index,
                                                  .term = answer->term,
                                                  .match_index = answer->success ? last_sent : 0,
                                                  .conflict_term = answer->conflict_term,
                                                  .conflict_index = answer->conflict_index,
                                                  .success = answer->success,
                                                  .answered = true,
                                                  .kind = kind,
                                                  .read_round = round,
                                                  .sent_at = sent_at});
      });
  if (kind != ResultKind::Entries) return std::nullopt;
  return bytes;
}

std::uint64_t RaftCore::leader_compaction_floor() const {
  std::uint64_t floor = state_.commit_index;
  for (const std::uint64_t peer : config_->remote_peer_ids()) {
    const auto match = state_.match_index.find(peer);
    floor = std::min(floor, match == state_.match_index.end() ? 0 : match->second);
  }
  return floor;
}

std::uint64_t RaftCore::next_after_refusal(const msg::ReplicationResult& result) const {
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
  return result.prev_index;  // one step back from the refused request's
}

void RaftCore::restart_flow(std::uint64_t peer, std::uint64_t next) {
  PeerFlow& flow = state_.flow[peer];
  ++flow.epoch;
  flow.in_flight = 0;
  flow.probing = true;
  // Every member holds the entries up to the snapshot index: the log is never compacted
  // past what all of them hold, and those entries are committed, so never replaced.
  const std::uint64_t lowest = std::max(state_.match_index[peer], log_.snapshot_index()) + 1;
  state_.next_index[peer] = std::clamp(next, lowest, log_.last_index() + 1);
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
  PeerFlow& flow = state_.flow[peer];
  // An answer to a request sent before the flow last restarted moves no counts: the restart
  // already sent the peer back to where it stood then.
  const bool current = result.epoch == flow.epoch;
  if (current && result.kind == ResultKind::Entries) --flow.in_flight;
  if (!result.answered) {
    // The next heartbeat sends again, from what the peer is known to hold.
    if (current) restart_flow(peer, state_.match_index[peer] + 1);
    return;
  }
  if (result.success) {
    // Within one term a follower never loses what it acknowledged: answers that arrive out
    // of order move nothing back.
    std::uint64_t& match = state_.match_index[peer];
    match = std::max(match, result.match_index);
    std::uint64_t& next = state_.next_index.try_emplace(peer, 1).first->second;
    next = std::max(next, match + 1);
    if (current && result.kind == ResultKind::Entries) flow.probing = false;
  } else {
    // A heartbeat past the requests out is refused while they have not arrived; their own
    // answers settle where the peer stands.
    if (!current || result.kind == ResultKind::Probe) return;
    std::uint64_t& match = state_.match_index[peer];
    if (result.conflict_term == 0 && result.conflict_index != 0 && result.conflict_index <= match) {
      // Its log ends below what it acknowledged: it lost its log (a wiped folder), or this
      // refusal overtook the answer that acknowledged (requests to a peer can arrive out of
      // order). Either way it is sent everything again from where the refusal says it ends.
      LOG_WARN(
          "[raft {}] peer {} answered that its log ends at {} though it acknowledged {} "
          "(its log was lost, or the answer overtook an earlier one): sending from there again",
          node_id_, peer, result.conflict_index - 1, match);
      match = result.conflict_index - 1;
    }
    restart_flow(peer, next_after_refusal(result));
    // Entries from the new next index, or an empty request that probes further back.
    send_append_entries_to(peer, /*heartbeat=*/true);
    return;
  }
  send_append_entries_to(peer);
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

void RaftCore::handle_append_entries(msg::AppendEntries& append) {
  const AppendEntriesReq& request = append.request;
  if (request.term > state_.current_term && !step_down(request.term, request.leader_id)) return;
  auto answer = [&](AppendEntriesResp response) { answer_rpc(std::move(append.reply), response); };
  if (request.term < state_.current_term) return answer(AppendEntriesResp{state_.current_term, 0, 0, false});
  if (state_.role != Role::Follower) follow_in_current_term();
  update_leader(request.leader_id);
  note_heard_from_leader();
  if (started_blank_ && !catch_up_to_) {
    // What this leader had committed is what the member must hold before it votes again.
    catch_up_to_ = request.leader_commit;
    if (request.leader_commit > log_.last_index()) {  // a member that led since the start holds them
      LOG_WARN("[raft {}] started with an empty log in a group that committed {} entries: no votes until it holds them",
               node_id_, request.leader_commit);
    }
  }
  if (const auto conflict = conflict_below_commit(request.entries)) {
    // Committed entries are never replaced: a leader that offers other ones was elected without
    // them, which only members that lost their logs could have allowed.
    LOG_ERROR("[raft {}] leader {} sends entry {} of term {} in place of committed entry {} of term {}: refused",
              node_id_, request.leader_id, conflict->index, conflict->term, conflict->index,
              *log_.term_at(conflict->index));
    return answer(AppendEntriesResp{state_.current_term, 0, 0, false});
  }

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
      return answer(AppendEntriesResp{state_.current_term, 0, log_.last_index() + 1, false});
    }
    // A term conflict: report the term and where this log's run of it starts (committed
    // entries match every leader's, so not before the commit index).
    const std::uint64_t conflict_term = *log_.term_at(prev_index);
    const std::uint64_t floor = std::max(log_.snapshot_index(), state_.commit_index);
    std::uint64_t first = prev_index;
    while (first - 1 > floor && log_.term_at(first - 1) == conflict_term) --first;
    return answer(AppendEntriesResp{state_.current_term, conflict_term, first, false});
  }
  if (*written != 0) {
    // Entries from `written` on were replaced, if this log held any: what the WAL made durable
    // of the old ones no longer counts. Only what this request wrote goes to the WAL: an
    // entries record replaces everything after its first index. It is written once the inbox
    // is empty, with those of the appends behind this one.
    durable_index_ = std::min(durable_index_, *written - 1);
    for (auto& [sequence, last] : unsynced_) last = std::min(last, *written - 1);
    defer_entries_write(*written);
  }
  // Only what this request confirmed matches the leader's log may be committed: entries past
  // it may still be ones the leader has replaced.
  const std::uint64_t confirmed = entries.empty() ? prev_index : entries.back().index;
  if (request.leader_commit > state_.commit_index) {
    state_.commit_index = std::max(state_.commit_index, std::min(request.leader_commit, confirmed));
  }
  compaction_floor_ = std::max(compaction_floor_, std::min(request.compaction_floor, state_.commit_index));
  // The leader counts the entries once acknowledged: they are durable first. Those written
  // earlier without waiting (by this request, earlier ones, or while this member led) hold
  // the answer back until the WAL reports them.
  const AppendEntriesResp response{state_.current_term, 0, 0, true};
  if (durable_index_ >= confirmed) return answer(response);
  unsynced_acks_.push_back(UnsyncedAck{confirmed, std::move(append.reply), response});
}

std::optional<LogEntry> RaftCore::conflict_below_commit(std::span<const LogEntry> entries) const {
  for (const LogEntry& entry : entries) {
    if (entry.index > state_.commit_index) break;
    if (entry.index <= log_.snapshot_index() || !log_.holds(entry.index)) continue;
    if (log_.term_at(entry.index) != entry.term) return entry;
  }
  return std::nullopt;
}

void RaftCore::answer_durable_acks() {
  std::erase_if(unsynced_acks_, [&](UnsyncedAck& ack) {
    if (ack.confirmed > durable_index_) return false;
    answer_rpc(std::move(ack.reply), ack.response);
    return true;
  });
}

std::optional<InstallSnapshotResp> RaftCore::handle_install_snapshot(InstallSnapshotReq request) {
  if (request.term > state_.current_term && !step_down(request.term, request.leader_id)) return std::nullopt;
  if (request.term < state_.current_term) return InstallSnapshotResp{state_.current_term};
  if (state_.role != Role::Follower) follow_in_current_term();
  update_leader(request.leader_id);
  note_heard_from_leader();
  if (request.last_included_index > state_.commit_index) {
    if (wal_) {
      write_deferred_entries();  // before the log drops what it was to write
      if (failed()) return std::nullopt;
    }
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
