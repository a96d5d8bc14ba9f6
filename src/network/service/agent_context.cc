#include "network/service/agent_context.h"

#include <fmt/format.h>

#include <algorithm>

namespace zududor::network::service {

std::expected<AgentFamilies, std::string> open_own_families(db::DBImpl& db) {
  const AgentFamilies families = AgentFamilies::own();
  const std::array<std::uint32_t, 4> ids = {families.step, families.content, families.edge, families.reverse_edge};
  for (std::size_t i = 0; i < kAgentRecordFamilyNames.size(); ++i) {
    const std::string_view name = kAgentRecordFamilyNames[i];
    const auto existing = db.version_set()->get_all_cfds();
    const auto found = std::find_if(existing.begin(), existing.end(), [&](const auto& cf) { return cf->name() == name; });
    std::uint32_t id = 0;
    if (found != existing.end()) {
      id = (*found)->id();
    } else {
      auto created = db.create_column_family(name, nullptr);
      if (!created) return std::unexpected(created.error().to_string());
      id = (*created)->id();
    }
    if (id != ids[i]) return std::unexpected(fmt::format("agent record family '{}' has id {}, expected {}", name, id, ids[i]));
  }
  return families;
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
  context->fork = std::move(*fork);
  context->causal = std::move(*causal);
  context->reactive = std::move(*reactive);
  return context;
}

}  // namespace zududor::network::service
