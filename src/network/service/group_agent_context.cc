#include "network/service/group_agent_context.h"

#include <fmt/format.h>

namespace zududor::network::service {
namespace {

std::expected<std::shared_ptr<AgentContext>, std::string> open_agents(const std::shared_ptr<KvService>& kv,
                                                                      AgentFamilies families) {
  return AgentContext::open(
      kv->db(), [kv](engine::wal::WriteBatch batch) { return kv->write_trusted(batch); }, families);
}

}  // namespace

std::expected<std::shared_ptr<GroupAgentContext>, std::string> GroupAgentContext::open(std::shared_ptr<KvService> kv,
                                                                                       AgentFamilies families,
                                                                                       Consistency consistency) {
  // Taken before the open, as what the managers certainly cover: a member that leads now
  // opens them again, after a read barrier, at its first operation.
  const View view{false, kv->raft().status().last_applied};
  auto agents = open_agents(kv, families);
  if (!agents) return std::unexpected(std::move(agents).error());
  return std::shared_ptr<GroupAgentContext>(
      new GroupAgentContext(std::move(kv), families, consistency, std::move(*agents), view));
}

std::expected<GroupAgentContext::View, grpc::Status> GroupAgentContext::admit(agent_handlers::Access access) const {
  if (consistency_ == Consistency::Member) return current_view();
  // A write is refused at once where it cannot be proposed; at the leader it passes the
  // barrier as a read does, since it may be answered without proposing (a version mismatch,
  // an unknown branch) and that answer must not come from a leader already replaced.
  if (access == agent_handlers::Access::Write && !current_view().leading) return std::unexpected(not_leader());
  if (Status passed = kv_->read_barrier(); !passed) {
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, passed.error().message()));
  }
  const View view = current_view();
  if (access == agent_handlers::Access::Read || view.leading) return view;
  return std::unexpected(not_leader());
}

grpc::Status GroupAgentContext::not_leader() const {
  const raft::RaftNode& raft = kv_->raft();
  std::optional<std::string> hint;
  if (const auto leader = raft.leader_id(); leader && *leader != raft.node_id()) hint = raft.config().peer_addr(*leader);
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, fmt::format("not leader, hint: {}", hint.value_or("unknown")));
}

GroupAgentContext::View GroupAgentContext::current_view() const {
  const raft::RaftStatus status = kv_->raft().status();
  if (status.role == raft::Role::Leader) return View{true, status.current_term};
  return View{false, status.last_applied};
}

std::expected<void, std::string> GroupAgentContext::refresh(const View& view) {
  if (view == loaded_for_) return {};
  if (view.leading) {
    if (Status applied = kv_->read_barrier(); !applied) return std::unexpected(applied.error().to_string());
  }
  auto agents = open_agents(kv_, families_);
  if (!agents) return std::unexpected(std::move(agents).error());
  agents_ = std::move(*agents);
  loaded_for_ = view;
  return {};
}

}  // namespace zududor::network::service
