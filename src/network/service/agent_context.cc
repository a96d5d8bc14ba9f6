#include "network/service/agent_context.h"

#include <fmt/format.h>

namespace zududor::network::service {

std::expected<std::shared_ptr<AgentContext>, std::string> AgentContext::open(std::shared_ptr<db::DBImpl> db,
                                                                             agent::BatchWriter writer) {
  auto context = std::make_shared<AgentContext>();
  context->db = db;
  auto fork = agent::fork::ForkManager::open(db, kBranchCf, writer);
  if (!fork) return std::unexpected(fmt::format("failed to open ForkManager: {}", fork.error().to_string()));
  auto causal = agent::causal::CausalGraphManager::open(db, kStepCf, kContentCf, kEdgeCf, kReverseEdgeCf, writer);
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
