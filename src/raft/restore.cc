#include "raft/restore.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::node";

std::string gap_text(const RaftConfig& config, const StateMachine& state_machine, std::uint64_t held,
                     std::uint64_t first, std::uint64_t last) {
  std::string state = state_machine.describe_durable_state();
  if (state.empty()) state = "the state machine";
  const std::string log = config.wal_path ? config.wal_path->string() : std::string("in memory");
  return fmt::format(
      "{} holds the group's entries through index {}, but the raft log ({}) begins after index {}: entries {}..{} "
      "are in neither, so the member does not start rather than skip them. Put back state that holds an index "
      "from {} to {} (for example a copy from a stopped peer, without its raft WAL) and start the member again",
      state, held, log, first, held + 1, first, first, last);
}

}  // namespace

std::expected<RestoredMember, std::string> restore_member(const RaftConfig& config, RaftWalSnapshot replayed,
                                                          StateMachine& state_machine) {
  RestoredMember restored;
  restored.state.current_term = replayed.term;
  restored.state.voted_for = replayed.voted_for;
  restored.log = RaftLog::from_snapshot(replayed.snapshot_index, replayed.snapshot_term, std::move(replayed.entries));

  const std::uint64_t first = restored.log.snapshot_index();
  const std::uint64_t last = restored.log.last_index();
  auto resume = state_machine.resume_index(last);
  if (!resume) return std::unexpected(fmt::format("failed to resume the state machine: {}", resume.error()));
  std::uint64_t applied;
  if (*resume) {
    // A state machine ahead of the log would take new entries for ones it holds.
    if (**resume > last) {
      return std::unexpected(fmt::format("the state machine holds index {} but the raft log ends at {}", **resume, last));
    }
    // The log is compacted only through what the state machine made durable. A state machine
    // that holds less than that lost state (damaged or older files): the entries between are
    // in neither, and applying the log would skip them without a trace.
    if (**resume >= first) {
      applied = **resume;
    } else if (state_machine.tells_a_gap()) {
      return std::unexpected(gap_text(config, state_machine, **resume, first, last));
    } else {
      LOG_WARN("[raft {}] {} records no durable point (written by an older version): trusting that entries through "
               "{} are held, as the log begins after them",
               config.node_id, state_machine.describe_durable_state(), first);
      if (auto adopted = state_machine.adopt_log_start(first); !adopted) {
        return std::unexpected(fmt::format("failed to record the durable point {}: {}", first, adopted.error()));
      }
      applied = first;
    }
  } else {
    applied = config.reapply_on_replay ? first : last;
  }
  restored.state.last_applied = applied;
  // A lone member committed every entry it persisted. In a larger group an entry in the log
  // may never have been committed, so only what was applied counts until a leader says more.
  restored.state.commit_index = config.peers.size() == 1 ? last : std::max(applied, first);
  LOG_INFO("[raft {}] restored term={} first_index={} last_index={} commit_index={} last_applied={}", config.node_id,
           restored.state.current_term, first, last, restored.state.commit_index, applied);
  return restored;
}

}  // namespace zududor::raft
