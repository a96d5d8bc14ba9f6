// The leader's lease of RaftCore and the votes its members refuse to keep it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "raft/core.h"

namespace zududor::raft {
namespace {

// The lease is shorter than the time the followers refuse votes by this share. The leader
// times its lease from when it sent a request, on its own clock; a follower times its refusal
// from when it handled that request, never earlier, on its clock. The lease ends first as long
// as no follower's clock runs more than 1 / (1 − margin) ≈ 11% faster than the leader's over one
// election timeout. Clocks of machines differ in rate by parts per million; the rest of the
// margin is for clocks slewed to catch up with a time server and for time a virtual machine
// loses while it is descheduled.
constexpr double kClockDriftMargin = 0.1;

Clock::duration lease_span(const RaftConfig& config) {
  const std::chrono::duration<double, std::milli> span(static_cast<double>(config.election_timeout_min_ms) *
                                                       (1.0 - kClockDriftMargin));
  return std::chrono::duration_cast<Clock::duration>(span);  // rounds towards zero: never longer
}

}  // namespace

bool RaftCore::holds_lease() const {
  return config_->leader_leases && state_.role == Role::Leader && deps_.clock->now() < lease_end_;
}

void RaftCore::note_lease_ack(const msg::ReplicationResult& result) {
  if (!config_->leader_leases || !result.answered || result.term != state_.current_term) return;
  Clock::TimePoint& sent = peer_ack_sent_[result.peer];
  sent = std::max(sent, result.sent_at);
  // The latest time by which a majority, this member included, acknowledged what was sent.
  const std::size_t others_needed = config_->peers.size() / 2;
  if (peer_ack_sent_.size() < others_needed) return;
  std::vector<Clock::TimePoint> sent_times;
  for (const auto& [peer, at] : peer_ack_sent_) sent_times.push_back(at);
  std::nth_element(sent_times.begin(), sent_times.begin() + static_cast<std::ptrdiff_t>(others_needed - 1),
                   sent_times.end(), std::greater<>());
  lease_end_ = std::max(lease_end_, sent_times[others_needed - 1] + lease_span(*config_));
}

void RaftCore::end_lease() {
  lease_end_ = {};
  shared_->lease_reads.withdraw();
}

void RaftCore::publish_lease_view() {
  LeaseView view;
  view.leads_knowing_commit = config_->leader_leases && state_.role == Role::Leader && started_ && !shut_down_ &&
                              !failed() && knows_commit_index();
  view.commit_index = state_.commit_index;
  view.last_applied = state_.last_applied;
  // No other member can ever lead a one-member group: its leadership needs no lease.
  view.lease_end = single_member() ? Clock::TimePoint::max() : lease_end_;
  shared_->lease_reads.publish(view);
}

void RaftCore::note_heard_from_leader() {
  last_heard_from_leader_ = deps_.clock->now();
  pre_vote_.reset();  // a leader is there: the answers of this member's pre-vote no longer count
}

bool RaftCore::keeps_lease_from_votes() const {
  if (!config_->leader_leases) return false;
  if (state_.role == Role::Leader) return holds_lease();
  return deps_.clock->now() < last_heard_from_leader_ + std::chrono::milliseconds(config_->election_timeout_min_ms);
}

}  // namespace zududor::raft
