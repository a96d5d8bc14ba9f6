#include "raft/restore.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/logging/logging.h"

namespace zududor::raft {
namespace {

constexpr std::string_view kLogTarget = "zududor::raft::node";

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
    // The log is never compacted past what the state machine has made durable, so what lies
    // below the log's first index is held.
    applied = std::max(**resume, first);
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
