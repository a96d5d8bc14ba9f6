#include "raft/core.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::node";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

RaftCore::RaftCore(std::shared_ptr<GroupShared> shared, RaftState state, RaftLog log,
                   std::unique_ptr<StateMachine> state_machine, std::shared_ptr<RaftWal> wal, CoreDeps deps)
    : shared_(std::move(shared)),
      config_(shared_->config),
      state_(std::move(state)),
      log_(std::move(log)),
      state_machine_(std::move(state_machine)),
      wal_(std::move(wal)),
      deps_(std::move(deps)),
      node_id_(config_->node_id),
      metrics_(*config_),
      started_blank_(log_.last_index() == 0),
      durable_index_(log_.last_index()) {
  if (!deps_.clock) deps_.clock = std::make_shared<SteadyClock>();
  if (!deps_.random) deps_.random = std::make_shared<ThreadRandom>();
  shared_->lease_reads.set_clock(deps_.clock);
  publish_status();
}

RaftCore::~RaftCore() { shutdown(); }

void RaftCore::run(std::stop_token stop) {
  start();
  while (!failed() && !stop.stop_requested()) {
    if (poll_once()) continue;
    if (failed()) break;
    auto message = shared_->inbox.pop_until(next_timer(), stop);
    if (message) {
      stashed_ = std::move(*message);
      continue;
    }
    if (message.error() != util::PopError::TimedOut) break;  // closed, or stop requested
  }
  shutdown();
}

void RaftCore::start() {
  if (started_) return;
  started_ = true;
  const Clock::TimePoint now = deps_.clock->now();
  // Before it stopped, this member may have acknowledged a leader whose lease still runs.
  last_heard_from_leader_ = now;
  next_heartbeat_ = now;
  election_deadline_ = now + random_election_timeout();
  if (single_member()) become_leader();
  publish_status();
}

Clock::TimePoint RaftCore::next_timer() const { return std::min(election_deadline_, next_heartbeat_); }

std::optional<RaftMsg> RaftCore::next_message() {
  if (stashed_) return std::exchange(stashed_, std::nullopt);
  auto message = shared_->inbox.try_pop();
  if (!message) return std::nullopt;
  return std::move(*message);
}

bool RaftCore::poll_once() {
  if (failed() || shut_down_) return false;
  bool reset_election = false;
  if (std::optional<RaftMsg> message = next_message()) {
    reset_election = handle_message(std::move(*message));
  } else if (const Clock::TimePoint now = deps_.clock->now(); now >= election_deadline_) {
    reset_election = true;
    // A member catching up after a blank start holds less than the group committed.
    if (state_.role != Role::Leader && !catching_up()) start_pre_vote();
  } else if (now >= next_heartbeat_) {
    next_heartbeat_ = now + std::chrono::milliseconds(config_->heartbeat_interval_ms);  // missed ticks are not made up
    if (state_.role == Role::Leader) broadcast_append_entries(/*heartbeat=*/true);
  } else if (!write_deferred_entries()) {
    return false;
  }
  if (!failed()) {
    after_event(reset_election);
  } else {
    // What was answered before the group failed still goes out; the failure is published.
    for (auto& answer : std::exchange(rpc_answers_, {})) answer();
  }
  return true;
}

bool RaftCore::handle_message(RaftMsg message) {
  return std::visit(Overloaded{
                        [&](msg::AppendEntries& m) {
                          const bool current = m.request.term >= state_.current_term;
                          handle_append_entries(m);
                          return current;
                        },
                        [&](msg::RequestVote& m) {
                          const auto response = handle_request_vote(m.request);
                          if (response) answer_rpc(std::move(m.reply), *response);
                          // A granted pre-vote promises nothing: this member's own timer keeps running.
                          return response && response->vote_granted && !m.request.pre_vote;
                        },
                        [&](msg::InstallSnapshot& m) {
                          const bool current = m.request.term >= state_.current_term;
                          if (auto response = handle_install_snapshot(std::move(m.request)))
                            answer_rpc(std::move(m.reply), *response);
                          return current;
                        },
                        [&](msg::ReplicationResult& m) {
                          handle_replication_ack(m);
                          return false;
                        },
                        [&](msg::VoteResult& m) { return handle_vote_result(m); },
                        [&](msg::Propose& m) {
                          handle_propose(std::move(m));
                          return false;
                        },
                        [&](msg::EntriesDurable& m) {
                          handle_entries_durable(m);
                          return false;
                        },
                        [&](msg::ReadIndex& m) {
                          handle_read(std::move(m));
                          return false;
                        },
                        [&](msg::ForwardedReadAnswer& m) {
                          handle_forwarded_answer(std::move(m));
                          return false;
                        },
                    },
                    message);
}

void RaftCore::after_event(bool reset_election) {
  if (reset_election) election_deadline_ = deps_.clock->now() + random_election_timeout();
  maybe_advance_commit();
  apply_committed();
  advance_reads();
  maybe_compact_log();
  publish_status();
  // Proposers and readers learn their outcome only now, so the status they read afterwards
  // shows it.
  for (auto& [reply, result] : std::exchange(applied_answers_, {})) reply.set_value(std::move(result));
  for (auto& [reply, result] : std::exchange(read_answers_, {})) reply.set_value(std::move(result));
  for (auto& answer : std::exchange(rpc_answers_, {})) answer();
}

bool RaftCore::admit(msg::Propose& propose) {
  if (state_.role != Role::Leader) {
    std::optional<std::string> hint;
    if (state_.leader_id) hint = config_->peer_addr(*state_.leader_id);
    metrics_.proposals_rejected.Increment();
    propose.reply.set_value(std::unexpected(fmt::format("not leader, hint: {}", hint.value_or("unknown"))));
    return false;
  }
  if (propose.data.size() > kMaxEntryBytes) {
    // Followers could not receive it: the group would stall on it forever.
    metrics_.proposals_rejected.Increment();
    propose.reply.set_value(std::unexpected(
        fmt::format("raft entry of {} bytes exceeds the limit of {} bytes", propose.data.size(), kMaxEntryBytes)));
    return false;
  }
  return true;
}

void RaftCore::handle_propose(msg::Propose propose) {
  if (!admit(propose)) return;
  const std::uint64_t first = log_.last_index() + 1;
  std::size_t bytes = 0;
  auto take = [&](msg::Propose& p) {
    bytes += p.data.size();
    const std::uint64_t index = log_.append_entry(state_.current_term, std::move(p.data));
    pending_proposals_.insert_or_assign(index, std::move(p.reply));
    metrics_.proposals_accepted.Increment();
  };
  take(propose);
  // The proposals queued behind this one join its batch: one send per peer, one WAL write.
  for (std::size_t taken = 1; taken < kMaxBatch && bytes < kMaxAppendBytes;) {
    auto message = shared_->inbox.try_pop();
    if (!message) break;
    auto* next = std::get_if<msg::Propose>(&*message);
    if (next == nullptr) {
      stashed_ = std::move(*message);  // handled as the next event, after this batch
      break;
    }
    if (!admit(*next)) continue;
    take(*next);
    ++taken;
  }
  // The peers first: the WAL's hand-over would hold their sends back, and this member's own
  // write counts towards the commit only once it is durable anyway.
  broadcast_append_entries();
  persist_entries_async(first);
}

void RaftCore::apply_committed() {
  // A leader may learn an entry is committed (held by a majority of the others) before its
  // own WAL has it: a state machine must never hold what this member's log may lose.
  const std::uint64_t end = std::min(state_.commit_index, durable_index_);
  while (state_.last_applied < end) {
    const std::uint64_t index = state_.last_applied + 1;
    if (index < log_.snapshot_index() || index > log_.last_index()) break;
    const LogEntry& entry = log_.at(index);
    ApplyResult result = entry.data.empty() ? ApplyResult() : state_machine_->apply_entry(index, entry.data.view());
    if (const auto pending = pending_proposals_.find(index); pending != pending_proposals_.end()) {
      applied_answers_.emplace_back(std::move(pending->second), std::move(result));
      pending_proposals_.erase(pending);
    }
    state_.last_applied = index;
  }
}

void RaftCore::maybe_compact_log() {
  const RaftConfig& config = *config_;
  const std::uint64_t snapshot_index = log_.snapshot_index();
  const std::uint64_t applied = state_.last_applied;
  if (config.snapshot_threshold == 0 || applied <= snapshot_index || !log_.holds(applied)) return;
  // Many entries, or fewer large ones: either fills memory.
  const bool by_count = applied - snapshot_index >= config.snapshot_threshold;
  const bool by_bytes = config.snapshot_threshold_bytes != 0 &&
                        log_.bytes_between(snapshot_index, applied) >= config.snapshot_threshold_bytes;
  if (!by_count && !by_bytes) return;
  // The applied entries left in the log are bounded by count and by bytes.
  const std::uint64_t keep = config.snapshot_keep_entries;
  std::uint64_t target = std::max(applied > keep ? applied - keep : 0,
                                  log_.lowest_index_leaving(applied, config.snapshot_keep_bytes));
  // Entries some member may still need stay: no member is ever sent a snapshot.
  target = std::min(target, state_.role == Role::Leader ? leader_compaction_floor() : compaction_floor_);
  if (target <= snapshot_index || !log_.holds(target)) return;
  // Entries whose effects the state machine has not made durable stay in the log.
  target = std::min(target, state_machine_->durable_index(target));
  if (target <= snapshot_index) return;
  const std::uint64_t term = *log_.term_at(target);
  (void)state_machine_->create_snapshot();
  log_.compact(target, term);
  if (wal_) {
    write_deferred_entries();
    if (failed()) return;
    // Neither waits for the disk: a replay that misses the truncate only gives back entries
    // the state machine holds, which a restart skips.
    Status persisted = wal_->persist_truncate_async(target, term);
    if (persisted) persisted = wal_->maybe_rewrite(state_.current_term, state_.voted_for, log_);
    if (!persisted) {
      fail_stop("raft WAL: failed to persist truncate", persisted.error());
      return;
    }
  }
  LOG_INFO("[raft {}] compacted log: snapshot {} → {}, last_applied={}, entries_freed={}", node_id_, snapshot_index,
           target, state_.last_applied, target - snapshot_index);
}

void RaftCore::persist_entries_async(std::uint64_t first) {
  const std::uint64_t last = log_.last_index();
  if (!wal_) {
    durable_index_ = last;
    return;
  }
  write_deferred_entries();
  if (failed()) return;
  hand_entries_to_wal(first, last);
}

void RaftCore::hand_entries_to_wal(std::uint64_t first, std::uint64_t last) {
  const std::uint64_t sequence = ++write_sequence_;
  unsynced_.emplace_back(sequence, last);
  wal_->persist_entries_async(log_.slice(first, last - first + 1), [shared = shared_, sequence](Status outcome) {
    shared->inbox.push(msg::EntriesDurable{sequence, std::move(outcome)});
  });
}

void RaftCore::defer_entries_write(std::uint64_t first) {
  if (!wal_) {
    durable_index_ = log_.last_index();
    return;
  }
  deferred_from_ = std::min(first, deferred_from_.value_or(first));
}

bool RaftCore::write_deferred_entries() {
  if (!deferred_from_) return false;
  // Entries below the snapshot index are durable: they were applied.
  const std::uint64_t first = std::max(*std::exchange(deferred_from_, std::nullopt), log_.snapshot_index() + 1);
  if (failed()) return true;
  const std::uint64_t last = log_.last_index();
  if (first <= last) {
    if (log_.bytes_between(first - 1, last) > kBlockingWalWriteBytes) {
      hand_entries_to_wal(first, last);
      return true;
    }
    if (auto persisted = wal_->persist_entries(log_.slice(first, last - first + 1)); !persisted) {
      fail_stop("raft WAL: failed to persist entries", persisted.error());
      return true;
    }
  }
  note_all_durable();
  return true;
}

void RaftCore::handle_entries_durable(const msg::EntriesDurable& durable) {
  if (!durable.outcome) {
    fail_stop("raft WAL: failed to persist entries", durable.outcome.error());
    return;
  }
  // A blocking write since may have covered it already (and cleared the list).
  while (!unsynced_.empty() && unsynced_.front().first <= durable.sequence) {
    durable_index_ = std::max(durable_index_, std::min(unsynced_.front().second, log_.last_index()));
    unsynced_.pop_front();
  }
  answer_durable_acks();
}

void RaftCore::note_all_durable() {
  unsynced_.clear();
  durable_index_ = log_.last_index();
  answer_durable_acks();
}

bool RaftCore::persist_hard_state() {
  if (wal_) {
    write_deferred_entries();
    if (failed()) return false;
    if (auto persisted = wal_->persist_hard_state(state_.current_term, state_.voted_for); !persisted) {
      fail_stop("raft WAL: failed to persist hard state", persisted.error());
      return false;
    }
  }
  note_all_durable();
  return true;
}

void RaftCore::fail_stop(std::string text, const DBError& cause) {
  LOG_ERROR("[raft {}] {}: {}; the group stops", node_id_, text, cause.to_string());
  failure_ = std::move(text);
  end_lease();
  unsynced_acks_.clear();  // never acknowledged: the leader sees them refused
  answer_pending(*failure_);
  answer_remaining_reads(*failure_);
  shared_->is_leader.store(false);
  shared_->leader_watch.send_replace(std::nullopt);
  publish_status();
}

void RaftCore::answer_pending(const std::string& error) {
  for (auto& [index, reply] : pending_proposals_) reply.set_value(std::unexpected(error));
  pending_proposals_.clear();
  for (WaitingRead& read : unsent_reads_) read.reply.set_value(std::unexpected(error));
  unsent_reads_.clear();
  for (RoundRead& read : round_reads_) read.read.reply.set_value(std::unexpected(error));
  round_reads_.clear();
}

void RaftCore::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  end_lease();
  shared_->inbox.close();
  stashed_.reset();
  while (shared_->inbox.try_pop()) {
  }
  unsynced_acks_.clear();
  answer_pending("raft node closed");
  answer_remaining_reads("raft node closed");
  if (shared_->is_leader.exchange(false)) shared_->leader_watch.send_replace(std::nullopt);
  publish_status();
}

void RaftCore::publish_status() {
  RaftStatus status;
  status.node_id = node_id_;
  status.role = state_.role;
  status.current_term = state_.current_term;
  status.leader_id = state_.leader_id;
  status.commit_index = state_.commit_index;
  status.last_applied = state_.last_applied;
  status.first_index = log_.snapshot_index();
  status.last_index = log_.last_index();
  status.running = started_ && !shut_down_ && !failed();
  status.failure = failure_;
  // The gauges follow the published status, so every member shows its role and term from its
  // first scrape on, whichever way it reached them (a candidate that lost, a follower told by
  // an append).
  metrics_.is_leader.Set(status.running && status.role == Role::Leader ? 1 : 0);
  metrics_.current_term.Set(static_cast<double>(status.current_term));
  metrics_.commit_index.Set(static_cast<double>(status.commit_index));
  metrics_.last_applied.Set(static_cast<double>(status.last_applied));
  shared_->set_status(std::move(status));
  publish_lease_view();
}

}  // namespace zududor::raft
