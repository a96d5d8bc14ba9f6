// The Raft metrics of one member of one group, labelled with its node id and its group
// (RaftConfig::metrics_group), so that the many groups of one process (a shard each, the
// catalogue, the node state) show apart. The series exist while the object does: a group that
// closes, a dropped shard for one, leaves no stale series behind. Owned by the group's core.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <string>

#include "raft/config.h"

namespace zududor::raft {

class GroupMetrics {
 private:
  const std::string node_;   // the node id in decimal
  const std::string group_;  // the group's name

 public:
  explicit GroupMetrics(const RaftConfig& config);
  ~GroupMetrics();
  GroupMetrics(const GroupMetrics&) = delete;
  GroupMetrics& operator=(const GroupMetrics&) = delete;

  prometheus::Gauge& is_leader;
  prometheus::Gauge& current_term;
  prometheus::Gauge& commit_index;
  prometheus::Gauge& last_applied;
  prometheus::Counter& elections;
  prometheus::Counter& leader_changes;
  prometheus::Counter& append_entries_sent;
  prometheus::Counter& proposals_accepted;
  prometheus::Counter& proposals_rejected;
};

}  // namespace zududor::raft
