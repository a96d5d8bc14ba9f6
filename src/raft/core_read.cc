// Reads of RaftCore: read indexes, the leader's confirmation rounds, forwarded reads.
#include <fmt/format.h>

#include <algorithm>

#include "raft/core.h"
#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::node";

// Asks `leader` for a read index for the forwarded reads numbered `first` to `last`, which
// were all registered before the request leaves: an index the leader confirms afterwards
// serves each of them.
void ask_leader(Transport& transport, const std::shared_ptr<GroupShared>& shared, std::uint64_t self,
                std::uint64_t leader, std::string refusal, std::uint64_t first, std::uint64_t last) {
  transport.read_index(
      leader, ReadIndexReq{self},
      [shared, first, last, leader, refusal = std::move(refusal)](std::expected<ReadIndexResp, std::string> answer) {
        ReadIndexResult result;
        if (!answer) {
          LOG_DEBUG("[raft] read_index to leader {} failed: {}", leader, answer.error());
          result = std::unexpected(refusal);
        } else if (!answer->error.empty()) {
          result = std::unexpected(answer->error.starts_with("not leader") ? answer->error : refusal);
        } else {
          result = answer->read_index;
        }
        for (std::uint64_t id = first; id <= last; ++id) shared->inbox.push(msg::ForwardedReadAnswer{id, result});
      });
}

}  // namespace

std::string RaftCore::not_leader_text() const {
  std::optional<std::string> hint;
  if (state_.leader_id) hint = config_->peer_addr(*state_.leader_id);
  return fmt::format("not leader, hint: {}", hint.value_or("unknown"));
}

bool RaftCore::knows_commit_index() const {
  return single_member() || log_.term_at(state_.commit_index) == state_.current_term;
}

void RaftCore::answer_read(Reply<ReadIndexResult> reply, ReadIndexResult result) {
  read_answers_.emplace_back(std::move(reply), std::move(result));
}

void RaftCore::handle_read(msg::ReadIndex read) {
  const std::uint64_t first_forwarded = next_forward_id_ + 1;
  take_read(std::move(read));
  // The reads queued behind this one join it, in the same round.
  for (;;) {
    auto message = shared_->inbox.try_pop();
    if (!message) break;
    auto* next = std::get_if<msg::ReadIndex>(&*message);
    if (next == nullptr) {
      stashed_ = std::move(*message);  // handled as the next event
      break;
    }
    take_read(std::move(*next));
  }
  if (next_forward_id_ >= first_forwarded) {
    // Whatever keeps the leader from giving an index, this member cannot read: the client is
    // to ask the leader it names.
    ask_leader(*deps_.transport, shared_, node_id_, *state_.leader_id, not_leader_text(), first_forwarded,
               next_forward_id_);
  }
}

void RaftCore::take_read(msg::ReadIndex read) {
  if (state_.role == Role::Leader) {
    unsent_reads_.push_back(WaitingRead{std::move(read.reply), read.forwarded});
    return;
  }
  // A forwarded read goes no further: the member that forwarded it asks again where it is told.
  if (read.forwarded || !state_.leader_id || !deps_.transport) {
    read.reply.set_value(std::unexpected(not_leader_text()));
    return;
  }
  forward_read(std::move(read));
}

void RaftCore::forward_read(msg::ReadIndex read) {
  // Registered only: handle_read asks the leader once for all the reads it took.
  forwarded_reads_.emplace(++next_forward_id_, std::move(read.reply));
}

void RaftCore::handle_forwarded_answer(msg::ForwardedReadAnswer answer) {
  const auto it = forwarded_reads_.find(answer.id);
  if (it == forwarded_reads_.end()) return;
  Reply<ReadIndexResult> reply = std::move(it->second);
  forwarded_reads_.erase(it);
  if (!answer.result) {
    answer_read(std::move(reply), std::move(answer.result));
    return;
  }
  // The leader confirmed the index: it holds whatever role this member has now.
  applying_reads_.emplace(*answer.result, std::move(reply));
}

void RaftCore::note_read_round(const msg::ReplicationResult& result) {
  if (!result.answered || state_.role != Role::Leader || result.request_term != state_.current_term) return;
  std::uint64_t& round = peer_read_round_[result.peer];
  round = std::max(round, result.read_round);
}

void RaftCore::take_unsent_reads(std::uint64_t round) {
  for (WaitingRead& read : unsent_reads_) round_reads_.push_back(RoundRead{round, state_.commit_index, std::move(read)});
  unsent_reads_.clear();
}

void RaftCore::start_read_round() {
  ++read_round_;
  take_unsent_reads(read_round_);
  if (single_member()) {
    confirmed_round_ = read_round_;
    return;
  }
  // Heartbeats reach every peer, even one with entries in flight.
  broadcast_append_entries(/*heartbeat=*/true);
}

void RaftCore::advance_reads() {
  if (state_.role == Role::Leader) {
    if (read_round_ > confirmed_round_) {
      // The highest round a majority answered; this member is in every round it started.
      std::vector<std::uint64_t> answered{read_round_};
      for (const std::uint64_t peer : config_->remote_peer_ids()) {
        const auto it = peer_read_round_.find(peer);
        answered.push_back(it == peer_read_round_.end() ? 0 : it->second);
      }
      const std::size_t majority = config_->peers.size() / 2 + 1;
      std::nth_element(answered.begin(), answered.begin() + static_cast<std::ptrdiff_t>(majority - 1),
                       answered.end(), std::greater<>());
      confirmed_round_ = std::max(confirmed_round_, answered[majority - 1]);
    }
    if ((read_round_ > confirmed_round_ || !unsent_reads_.empty()) && holds_lease()) {
      // No member can lead a later term before the lease ends, nor did one before it began
      // (a majority that had seen a later term would not have acknowledged this one), so the
      // commit index is the group's: it serves the reads registered now and those of the
      // rounds out (taken once the commit index was known).
      confirmed_round_ = read_round_;
      if (knows_commit_index()) take_unsent_reads(read_round_);
    }
    if (read_round_ == confirmed_round_ && !unsent_reads_.empty() && knows_commit_index()) start_read_round();
    while (!round_reads_.empty() && round_reads_.front().round <= confirmed_round_) {
      RoundRead& read = round_reads_.front();
      if (read.read.forwarded) {
        answer_read(std::move(read.read.reply), read.index);
      } else {
        applying_reads_.emplace(read.index, std::move(read.read.reply));
      }
      round_reads_.pop_front();
    }
  }
  while (!applying_reads_.empty() && applying_reads_.begin()->first <= state_.last_applied) {
    answer_read(std::move(applying_reads_.begin()->second), applying_reads_.begin()->first);
    applying_reads_.erase(applying_reads_.begin());
  }
}

void RaftCore::answer_remaining_reads(const std::string& error) {
  for (auto& [index, reply] : applying_reads_) reply.set_value(std::unexpected(error));
  applying_reads_.clear();
  for (auto& [id, reply] : forwarded_reads_) reply.set_value(std::unexpected(error));
  forwarded_reads_.clear();
  for (auto& [reply, result] : std::exchange(read_answers_, {})) reply.set_value(std::move(result));
}

}  // namespace zududor::raft
