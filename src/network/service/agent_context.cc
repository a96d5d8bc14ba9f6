/*
 * Settles which column families hold a database's causal records, then opens the three agent
 * managers over that choice. Both layout functions match families by name and create missing ones
 * in name order; open_own_families then insists on fixed ids, while open_node_families accepts any
 * ids but first looks for records in the shared layout. The AgentFamilies they return is what
 * AgentContext::open takes, and its four ids go to the causal graph manager.
 */
#include "network/service/agent_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/causal/edge.h"
#include "agent/prefix_scan.h"

namespace zududor::network::service {

namespace {

using OwnFamilyIds = std::array<std::optional<std::uint32_t>, kAgentRecordFamilyNames.size()>;

// The ids of the own families the database has, by name.
OwnFamilyIds find_own_families(db::DBImpl& db) {
  // Slot i belongs to the i-th name in kAgentRecordFamilyNames; a slot left empty means the
  // database has no family of that name.
  OwnFamilyIds ids;
  for (const auto& cf : db.version_set()->get_all_cfds()) {
    const auto named = std::find(kAgentRecordFamilyNames.begin(), kAgentRecordFamilyNames.end(), cf->name());
    if (named != kAgentRecordFamilyNames.end()) ids[named - kAgentRecordFamilyNames.begin()] = cf->id();
  }
  return ids;
}

// Creates the own families the database lacks, in the order of their names, and answers the
// layout over the ids they all have.
std::expected<AgentFamilies, std::string> create_own_families(db::DBImpl& db, OwnFamilyIds ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Skipping those present lets a later call finish a creation that failed partway: it finds the
    // families already made and adds the rest.
    if (ids[i]) continue;
    auto created = db.create_column_family(kAgentRecordFamilyNames[i], nullptr);
    if (!created) return std::unexpected(created.error().to_string());
    ids[i] = (*created)->id();
  }
  return AgentFamilies{*ids[0], *ids[1], *ids[2], *ids[3]};
}

// Whether the database holds causal records in the shared layout: the step counter (written
// with every step), or an edge as the causal graph manager counts one (a forward record in
// family 0 whose reverse twin in family 1 holds the same value; edges need no steps).
Result<bool> holds_shared_records(db::DBImpl& db) {
  const AgentFamilies shared = AgentFamilies::shared();
  ZUDUDOR_ASSIGN_OR_RETURN(std::optional<std::string> counter, db.get(shared.step, agent::causal::kNextStepIdKey));
  if (counter) return true;
  bool edge_found = false;
  ZUDUDOR_TRY(agent::for_each_with_prefix(db, shared.edge, {}, [&](std::string_view key, std::string_view value) -> Status {
    // Once an edge is found, the records still visited cost no further twin lookup.
    if (edge_found) return {};
    const auto edge = agent::causal::decode_forward_edge(key, value);
    // Clients write to this family too, so a record that does not decode as an edge is passed
    // over, not reported as an error.
    if (!edge) return {};
    ZUDUDOR_ASSIGN_OR_RETURN(
        std::optional<std::string> twin,
        db.get(shared.reverse_edge, agent::causal::reverse_edge_key(edge->src, edge->edge_type, edge->dst, edge->valid_from)));
    // A missing twin is an empty optional, which never equals a value, so a client's key that
    // merely looks like an edge does not count.
    edge_found = twin == value;
    return {};
  }));
  return edge_found;
}

}  // namespace

std::expected<AgentFamilies, std::string> open_own_families(db::DBImpl& db) {
  auto families = create_own_families(db, find_own_families(db));
  if (!families) return families;
  const AgentFamilies expected = AgentFamilies::own();
  const std::array<std::uint32_t, 4> got = {families->step, families->content, families->edge, families->reverse_edge};
  const std::array<std::uint32_t, 4> ids = {expected.step, expected.content, expected.edge, expected.reverse_edge};
  // If agent_steps had id 3, for example, the call would fail at i = 0 because 2 is expected.
  // Families created just before stay in the database after such a failure.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (got[i] != ids[i]) {
      return std::unexpected(fmt::format("agent record family '{}' has id {}, expected {}", kAgentRecordFamilyNames[i], got[i], ids[i]));
    }
  }
  return families;
}

std::expected<AgentFamilies, std::string> open_node_families(db::DBImpl& db) {
  const OwnFamilyIds ids = find_own_families(db);
  // A single own family settles the layout: with only agent_steps present, the shared records are
  // not searched and the other three families are created.
  if (std::none_of(ids.begin(), ids.end(), [](const auto& id) { return id.has_value(); })) {
    auto shared = holds_shared_records(db);
    if (!shared) return std::unexpected(shared.error().to_string());
    if (*shared) return AgentFamilies::shared();
  }
  return create_own_families(db, ids);
}

std::expected<std::shared_ptr<AgentContext>, std::string> AgentContext::open(std::shared_ptr<db::DBImpl> db,
                                                                             agent::BatchWriter writer,
                                                                             AgentFamilies families) {
  auto context = std::make_shared<AgentContext>();
  context->db = db;
  context->families = families;
  auto fork = agent::fork::ForkManager::open(db, kBranchCf, writer);
  if (!fork) return std::unexpected(fmt::format("failed to open ForkManager: {}", fork.error().to_string()));
  auto causal = agent::causal::CausalGraphManager::open(db, families.step, families.content, families.edge,
                                                        families.reverse_edge, writer);
  if (!causal) return std::unexpected(fmt::format("failed to open CausalGraphManager: {}", causal.error().to_string()));
  auto reactive = agent::reactive::ReactiveStateManager::open(db, writer);
  if (!reactive) {
    return std::unexpected(fmt::format("failed to open ReactiveStateManager: {}", reactive.error().to_string()));
  }
  // The managers move in only after all three have opened, so a failure above returns its error
  // and never a partly filled context.
  context->fork = std::move(*fork);
  context->causal = std::move(*causal);
  context->reactive = std::move(*reactive);
  return context;
}

}  // namespace zududor::network::service
