// GrpcKvService: the agent-state methods, each over the managers as they stand for this member
// (GroupAgentContext).
#include "network/service/agent_handlers.h"
#include "network/service/grpc_kv_service.h"

namespace zududor::network::service {

using grpc_service::RpcResult;

RpcResult<AgentForkResponse> GrpcKvService::agent_fork(CallContext&, const AgentForkRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::fork(agents, request); });
}
RpcResult<AgentMergeBranchResponse> GrpcKvService::agent_merge_branch(CallContext&,
                                                                      const AgentMergeBranchRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::merge_branch(agents, request); });
}
RpcResult<AgentDiscardBranchResponse> GrpcKvService::agent_discard_branch(CallContext&,
                                                                          const AgentDiscardBranchRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::discard_branch(agents, request); });
}
RpcResult<AgentListBranchesResponse> GrpcKvService::agent_list_branches(CallContext&, const AgentListBranchesRequest&) {
  return agents_->run([](AgentContext& agents) { return agent_handlers::list_branches(agents); });
}
RpcResult<AgentBranchGetResponse> GrpcKvService::agent_branch_get(CallContext&, const AgentBranchGetRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::branch_get(agents, request); });
}
RpcResult<AgentBranchPutResponse> GrpcKvService::agent_branch_put(CallContext&, const AgentBranchPutRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::branch_put(agents, request); });
}
RpcResult<AgentCasPutResponse> GrpcKvService::agent_cas_put(CallContext&, const AgentCasPutRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::cas_put(agents, request); });
}
RpcResult<AgentAddStepResponse> GrpcKvService::agent_add_step(CallContext&, const AgentAddStepRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::add_step(agents, request); });
}
RpcResult<AgentGetStepResponse> GrpcKvService::agent_get_step(CallContext&, const AgentGetStepRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::get_step(agents, request); });
}
RpcResult<AgentAddEdgeResponse> GrpcKvService::agent_add_edge(CallContext&, const AgentAddEdgeRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::add_edge(agents, request); });
}
RpcResult<AgentGetEdgesResponse> GrpcKvService::agent_get_edges(CallContext&, const AgentGetEdgesRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::get_edges(agents, request); });
}
RpcResult<AgentEdgeHistoryResponse> GrpcKvService::agent_edge_history(CallContext&,
                                                                      const AgentEdgeHistoryRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::edge_history(agents, request); });
}
RpcResult<AgentExpireEdgeResponse> GrpcKvService::agent_expire_edge(CallContext&,
                                                                    const AgentExpireEdgeRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::expire_edge(agents, request); });
}
RpcResult<AgentGetContentResponse> GrpcKvService::agent_get_content(CallContext&,
                                                                    const AgentGetContentRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::get_content(agents, request); });
}
RpcResult<AgentLocalTraverseResponse> GrpcKvService::agent_local_traverse(CallContext&,
                                                                          const AgentLocalTraverseRequest& request) {
  return agents_->run([&](AgentContext& agents) { return agent_handlers::local_traverse(agents, request); });
}
grpc::Status GrpcKvService::agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                                   grpc_service::ServerWriter<AgentWriteEventProto>& events) {
  return agent_handlers::subscribe_writes(*kv_->db(), call, request, events, "subscriber lagged behind");
}

}  // namespace zududor::network::service
