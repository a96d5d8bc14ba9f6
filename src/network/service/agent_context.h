// AgentContext: the agent-state managers of one storage node over one database (branches,
// compare-and-set, causal steps and edges), opened over one of two layouts (AgentFamilies):
//
//   - own families: the records under raw step ids lie in four families of their own
//     ("agent_steps", "agent_step_contents", "agent_edges", "agent_reverse_edges"), which only
//     the causal graph manager writes: the agent API refuses them as targets of compare-and-set
//     and branch writes, and the node refuses client key-value writes to them (KvService::
//     protect_families). The agent group of a shard-mode cluster has them under ids 2 to 5
//     (open_own_families); a standalone or static-cluster node's database has them under the
//     ids it gave them (open_node_families).
//   - shared: those records lie in the families that clients also write (steps and edges in
//     family 0, step contents and reverse edges in family 1). Only a standalone or
//     static-cluster database that held agent records before the own families existed keeps
//     it, so that its stored records keep their places; a client write there can replace a
//     record, and a record that does not decode is skipped or answered as an error, never a
//     crash.
// In both, families 0 and 1 hold the main data of the branches (what compare-and-set and
// merges write) and the records under the reserved prefixes "_branch/", "_causal/" and
// "_reactive/" (branch records and data, the step counter, the compare-and-set version),
// which no client write reaches.
//
// Writes go through the given writer: a node passes its Raft group's trusted write path, so
// every acknowledged agent write is in the group's synced log and is replayed into the
// database after a crash.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/batch_writer.h"
#include "agent/causal/causal_graph_manager.h"
#include "agent/fork/fork_manager.h"
#include "agent/reactive/reactive_state_manager.h"
#include "db/db_impl.h"

namespace zududor::network::service {

// Where the causal graph keeps its records under raw ids.
struct AgentFamilies {
  std::uint32_t step = 0;
  std::uint32_t content = 1;
  std::uint32_t edge = 0;
  std::uint32_t reverse_edge = 1;

  // The layout whose records share families 0 and 1 with the clients' keys.
  static constexpr AgentFamilies shared() { return {}; }
  // The layout of the agent group, with a family of its own for each kind of record under
  // fixed ids (open_own_families).
  static constexpr AgentFamilies own() { return {2, 3, 4, 5}; }

  // The families only the agent's managers write: none in the shared layout.
  std::vector<std::uint32_t> record_families() const {
    if (*this == shared()) return {};
    return {step, content, edge, reverse_edge};
  }

  // Whether only the agent's managers write `cf` (its records would be overwritten by a
  // client's value there); never the shared families 0 and 1.
  bool is_record_family(std::uint32_t cf) const { return cf > 1 && (cf == step || cf == content || cf == edge || cf == reverse_edge); }
  // The family a write watcher sees a write of `cf` in: that of the record's place in the
  // shared layout (steps and edges 0, contents and reverse edges 1), so that watchers see the
  // same events in both layouts.
  std::uint32_t watched_family(std::uint32_t cf) const {
    if (!is_record_family(cf)) return cf;
    return cf == step || cf == edge ? 0 : 1;
  }

  friend bool operator==(const AgentFamilies&, const AgentFamilies&) = default;
};

// The names of the own families, in the order of their ids (AgentFamilies::own()).
inline constexpr std::array<std::string_view, 4> kAgentRecordFamilyNames = {"agent_steps", "agent_step_contents",
                                                                            "agent_edges", "agent_reverse_edges"};

// Creates the own families in a database that lacks them (in the order of their ids, so that
// every replica of a group numbers them alike) and checks that each has its id. Fails with
// "agent record family '{}' has id {}, expected {}" or the database's error text.
std::expected<AgentFamilies, std::string> open_own_families(db::DBImpl& db);

// The layout of a standalone or static-cluster node's database, which clients also write: the
// own families, under whatever ids the database gave them, when it has any of them or holds no
// agent record in the shared layout (no step counter and no edge in families 0 and 1), the
// missing ones created by name; else the shared layout, so that the stored records keep their
// places. The families' presence is the layout's record for later opens. Call it once the
// database holds what its log replays (the step counter may be there only). Fails with the
// database's error text.
std::expected<AgentFamilies, std::string> open_node_families(db::DBImpl& db);

struct AgentContext {
  static constexpr std::uint32_t kBranchCf = 1;

  // Errors: "failed to open ForkManager: {}", "failed to open CausalGraphManager: {}",
  // "failed to open ReactiveStateManager: {}" with the database error's display text.
  static std::expected<std::shared_ptr<AgentContext>, std::string> open(
      std::shared_ptr<db::DBImpl> db, agent::BatchWriter writer, AgentFamilies families = AgentFamilies::shared());

  std::shared_ptr<db::DBImpl> db;
  AgentFamilies families;
  std::unique_ptr<agent::fork::ForkManager> fork;
  std::unique_ptr<agent::reactive::ReactiveStateManager> reactive;
  std::unique_ptr<agent::causal::CausalGraphManager> causal;
};

}  // namespace zududor::network::service
