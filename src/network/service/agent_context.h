// AgentContext: the agent-state managers of one storage node over one database (branches,
// compare-and-set, causal steps and edges), opened as every data-plane service opens them:
// branch data in column family 1, steps in 0, step contents in 1, edges in 0 and 1.
//
// Writes go through the given writer: a standalone or cluster node passes its Raft group's
// trusted write path, so every acknowledged agent write is in the group's synced log and is
// replayed into the database after a crash.
#pragma once

#include <memory>

#include "agent/batch_writer.h"
#include "agent/causal/causal_graph_manager.h"
#include "agent/fork/fork_manager.h"
#include "agent/reactive/reactive_state_manager.h"
#include "db/db_impl.h"

namespace zududor::network::service {

struct AgentContext {
  static constexpr std::uint32_t kBranchCf = 1;
  static constexpr std::uint32_t kStepCf = 0;
  static constexpr std::uint32_t kContentCf = 1;
  static constexpr std::uint32_t kEdgeCf = 0;
  static constexpr std::uint32_t kReverseEdgeCf = 1;

  // Errors: "failed to open ForkManager: {}", "failed to open CausalGraphManager: {}",
  // "failed to open ReactiveStateManager: {}" with the database error's display text.
  static std::expected<std::shared_ptr<AgentContext>, std::string> open(std::shared_ptr<db::DBImpl> db,
                                                                        agent::BatchWriter writer);

  std::shared_ptr<db::DBImpl> db;
  std::unique_ptr<agent::fork::ForkManager> fork;
  std::unique_ptr<agent::reactive::ReactiveStateManager> reactive;
  std::unique_ptr<agent::causal::CausalGraphManager> causal;
};

}  // namespace zududor::network::service
