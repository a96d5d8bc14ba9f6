// Elections and role changes of RaftCore.
#include <fmt/format.h>

#include <limits>

#include "raft/core.h"
#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::node";

}  // namespace

Clock::duration RaftCore::random_election_timeout() {
  const std::uint64_t low = config_->election_timeout_min_ms;
  const std::uint64_t span = config_->election_timeout_max_ms - low;
  const std::uint64_t draw = deps_.random->next_u64();
  const std::uint64_t ms = low + (span == std::numeric_limits<std::uint64_t>::max() ? draw : draw % (span + 1));
  return std::chrono::milliseconds(ms);
}

void RaftCore::start_pre_vote() {
  if (single_member()) {
    start_election();
    return;
  }
  LOG_DEBUG("[raft {}] asking whether it would be elected in term {}", node_id_, state_.current_term + 1);
  pre_vote_.emplace(PreVoteRound{state_.current_term + 1, {}});
  ask_for_votes(RequestVoteReq{state_.current_term + 1, node_id_, log_.last_index(), log_.last_term(), true});
}

void RaftCore::start_election() {
  LOG_INFO("[raft {}] starting election for term {}", node_id_, state_.current_term + 1);
  metrics_.elections.Increment();
  pre_vote_.reset();
  state_.become_candidate(node_id_);
  if (!persist_hard_state()) return;
  shared_->is_leader.store(false);
  shared_->set_leader_hint(std::nullopt);
  ask_for_votes(RequestVoteReq{state_.current_term, node_id_, log_.last_index(), log_.last_term()});
  if (single_member()) become_leader();
}

void RaftCore::ask_for_votes(const RequestVoteReq& request) {
  for (const std::uint64_t peer : config_->remote_peer_ids()) {
    deps_.transport->request_vote(
        peer, request,
        [shared = shared_, peer, pre_vote = request.pre_vote](std::expected<RequestVoteResp, std::string> answer) {
          if (!answer) {
            LOG_DEBUG("[raft] request_vote to peer {} failed: {}", peer, answer.error());
            return;
          }
          shared->inbox.push(msg::VoteResult{peer, answer->term, answer->vote_granted, pre_vote});
        });
  }
}

bool RaftCore::handle_vote_result(const msg::VoteResult& result) {
  // A granted pre-vote may carry the term it was asked for, one above this member's: that is no
  // news of a later term. A refusal's term is the refusing member's own.
  if (result.term > state_.current_term && !(result.pre_vote && result.granted)) {
    step_down(result.term, std::nullopt);
    return false;
  }
  if (result.pre_vote) {
    // Answers of a round that ended (a leader was heard from, the term moved) count no more.
    if (!result.granted || !pre_vote_ || pre_vote_->term != state_.current_term + 1) return false;
    pre_vote_->granted.insert(result.peer);
    if (pre_vote_->granted.size() + 1 <= config_->peers.size() / 2) return false;
    start_election();
    return true;
  }
  if (state_.role != Role::Candidate || result.term != state_.current_term || !result.granted) return false;
  state_.votes_received.insert(result.peer);
  if (state_.votes_received.size() > config_->peers.size() / 2) {
    become_leader();
    broadcast_append_entries();
  }
  return false;
}

std::optional<RequestVoteResp> RaftCore::handle_request_vote(const RequestVoteReq& request) {
  // Not even the term is taken: a leader that still holds a lease would not learn of it.
  if (keeps_lease_from_votes()) return RequestVoteResp{state_.current_term, false};
  if (request.pre_vote) return answer_pre_vote(request);
  if (request.term > state_.current_term && !step_down(request.term, std::nullopt)) return std::nullopt;
  if (request.term < state_.current_term) return RequestVoteResp{state_.current_term, false};
  if (!candidate_log_up_to_date(request) || (state_.voted_for && *state_.voted_for != request.candidate_id)) {
    return RequestVoteResp{state_.current_term, false};
  }
  if (!may_vote_for(request)) return RequestVoteResp{state_.current_term, false};
  state_.voted_for = request.candidate_id;
  // The vote is durable before it is given: a restarted member never votes twice in a term.
  if (!persist_hard_state()) return std::nullopt;
  return RequestVoteResp{state_.current_term, true};
}

RequestVoteResp RaftCore::answer_pre_vote(const RequestVoteReq& request) const {
  // A later term would free this member's vote; in its own term, the vote may be given already.
  const bool vote_free =
      request.term > state_.current_term ||
      (request.term == state_.current_term && (!state_.voted_for || *state_.voted_for == request.candidate_id));
  return RequestVoteResp{state_.current_term, vote_free && candidate_log_up_to_date(request) && may_vote_for(request)};
}

bool RaftCore::candidate_log_up_to_date(const RequestVoteReq& request) const {
  return request.last_log_term > log_.last_term() ||
         (request.last_log_term == log_.last_term() && request.last_log_index >= log_.last_index());
}

bool RaftCore::may_vote_for(const RequestVoteReq& request) const {
  // A member that holds no entry cannot tell what the group committed: its folder may have
  // been wiped. It helps only a candidate that holds none either (a group electing its first
  // leader); a candidate with a history may lack committed entries the others' votes would
  // have kept it from.
  if (log_.last_index() == 0 && request.last_log_index != 0) {
    LOG_WARN("[raft {}] holding no entry, refusing the vote to member {} whose log ends at {}", node_id_,
             request.candidate_id, request.last_log_index);
    return false;
  }
  if (catching_up()) {
    LOG_WARN("[raft {}] catching up to index {} (at {}), refusing the vote to member {}", node_id_, *catch_up_to_,
             state_.commit_index, request.candidate_id);
    return false;
  }
  return true;
}

bool RaftCore::catching_up() const { return catch_up_to_ && state_.commit_index < *catch_up_to_; }

void RaftCore::become_leader() {
  pre_vote_.reset();
  const std::vector<std::uint64_t> remote = config_->remote_peer_ids();
  state_.become_leader(node_id_, remote, log_.last_index());
  // Answers from earlier terms confirm nothing about this one.
  peer_read_round_.clear();
  confirmed_round_ = read_round_;
  peer_ack_sent_.clear();
  lease_end_ = {};
  if (!remote.empty()) {
    // An empty entry of the new term: it commits what earlier leaders left uncommitted
    // without waiting for a proposal, and tells the followers the commit index.
    const std::uint64_t index = log_.append_entry(state_.current_term, {});
    persist_entries_async(index);
  }
  shared_->is_leader.store(true);
  shared_->set_leader_hint(node_id_);
  shared_->leader_watch.send_replace(Leadership{node_id_, state_.current_term});
  LOG_INFO("[raft {}] became leader for term {}", node_id_, state_.current_term);
  metrics_.leader_changes.Increment();
}

bool RaftCore::step_down(std::uint64_t term, std::optional<std::uint64_t> leader) {
  LOG_DEBUG("[raft {}] step down to follower, new term {}", node_id_, term);
  const bool was_leader = state_.role == Role::Leader;
  end_lease();
  pre_vote_.reset();
  state_.become_follower(term, leader);
  if (!persist_hard_state()) return false;
  shared_->is_leader.store(false);
  shared_->set_leader_hint(leader);
  if (was_leader || shared_->leader_watch.borrow().has_value()) shared_->leader_watch.send_replace(std::nullopt);
  answer_pending("leadership lost");
  return true;
}

void RaftCore::follow_in_current_term() {
  const bool was_leader = state_.role == Role::Leader;
  end_lease();
  state_.role = Role::Follower;
  state_.votes_received.clear();
  shared_->is_leader.store(false);
  if (was_leader) {
    shared_->leader_watch.send_replace(std::nullopt);
    answer_pending("leadership lost");
  }
}

void RaftCore::update_leader(std::optional<std::uint64_t> leader) {
  if (leader == state_.leader_id) return;
  state_.leader_id = leader;
  shared_->set_leader_hint(leader);
}

}  // namespace zududor::raft
