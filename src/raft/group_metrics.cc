/*
 * Binds each Raft metric to the series labelled with this member's node id and group, and gives
 * those series back when the object is destroyed. Each hold in the constructor is matched by a
 * release under the same labels in the destructor.
 */
#include "raft/group_metrics.h"

#include "metrics/metrics.h"

namespace zududor::raft {

// The initializers run in declaration order, so node_ and group_ must stay declared ahead of the
// references whose labels they supply.
GroupMetrics::GroupMetrics(const RaftConfig& config)
    : node_(std::to_string(config.node_id)),
      group_(config.metrics_group),
      is_leader(metrics::RAFT_IS_LEADER.hold({node_, group_})),
      current_term(metrics::RAFT_CURRENT_TERM.hold({node_, group_})),
      commit_index(metrics::RAFT_COMMIT_INDEX.hold({node_, group_})),
      last_applied(metrics::RAFT_LAST_APPLIED.hold({node_, group_})),
      elections(metrics::RAFT_ELECTIONS_TOTAL.hold({node_, group_})),
      leader_changes(metrics::RAFT_LEADER_CHANGES_TOTAL.hold({node_, group_})),
      append_entries_sent(metrics::RAFT_APPEND_ENTRIES_SENT_TOTAL.hold({node_, group_})),
      proposals_accepted(metrics::RAFT_PROPOSALS_TOTAL.hold({node_, group_, "accepted"})),
      proposals_rejected(metrics::RAFT_PROPOSALS_TOTAL.hold({node_, group_, "rejected"})) {}

// A series added to the constructor needs its release here too, or it outlives the group.
GroupMetrics::~GroupMetrics() {
  using namespace metrics;
  for (const GaugeFamily* family : {&RAFT_IS_LEADER, &RAFT_CURRENT_TERM, &RAFT_COMMIT_INDEX, &RAFT_LAST_APPLIED}) {
    family->release({node_, group_});
  }
  for (const CounterFamily* family : {&RAFT_ELECTIONS_TOTAL, &RAFT_LEADER_CHANGES_TOTAL, &RAFT_APPEND_ENTRIES_SENT_TOTAL}) {
    family->release({node_, group_});
  }
  // Proposals carry a third label, so each status is a series of its own.
  for (const char* status : {"accepted", "rejected"}) RAFT_PROPOSALS_TOTAL.release({node_, group_, status});
}

}  // namespace zududor::raft
