#include "network/service/group_agent_context.h"

namespace zududor::network::service {
namespace {

std::expected<std::shared_ptr<AgentContext>, std::string> open_agents(const std::shared_ptr<KvService>& kv) {
  return AgentContext::open(kv->db(), [kv](engine::wal::WriteBatch batch) { return kv->write_trusted(batch); });
}

}  // namespace

std::expected<std::shared_ptr<GroupAgentContext>, std::string> GroupAgentContext::open(std::shared_ptr<KvService> kv) {
  // Taken before the open, as what the managers certainly cover: a member that leads now
  // opens them again, after a read barrier, at its first operation.
  const View view{false, kv->raft().status().last_applied};
  auto agents = open_agents(kv);
  if (!agents) return std::unexpected(std::move(agents).error());
  return std::shared_ptr<GroupAgentContext>(new GroupAgentContext(std::move(kv), std::move(*agents), view));
}

GroupAgentContext::View GroupAgentContext::current_view() const {
  const raft::RaftStatus status = kv_->raft().status();
  if (status.role == raft::Role::Leader) return View{true, status.current_term};
  return View{false, status.last_applied};
}

std::expected<void, std::string> GroupAgentContext::refresh() {
  const View view = current_view();
  if (view == loaded_for_) return {};
  if (view.leading) {
    if (Status applied = kv_->read_barrier(); !applied) return std::unexpected(applied.error().to_string());
  }
  auto agents = open_agents(kv_);
  if (!agents) return std::unexpected(std::move(agents).error());
  agents_ = std::move(*agents);
  loaded_for_ = view;
  return {};
}

}  // namespace zududor::network::service
