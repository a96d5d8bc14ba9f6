// GrpcKvService: the agent-state methods, over the service's AgentContext.
#include "network/service/agent_handlers.h"
#include "network/service/grpc_kv_service.h"

namespace zududor::network::service {

using grpc_service::RpcResult;

RpcResult<AgentForkResponse> GrpcKvService::agent_fork(CallContext&, const AgentForkRequest& request) {
  return agent_handlers::fork(*agents_, request);
}
RpcResult<AgentMergeBranchResponse> GrpcKvService::agent_merge_branch(CallContext&,
                                                                      const AgentMergeBranchRequest& request) {
  return agent_handlers::merge_branch(*agents_, request);
}
RpcResult<AgentDiscardBranchResponse> GrpcKvService::agent_discard_branch(CallContext&,
                                                                          const AgentDiscardBranchRequest& request) {
  return agent_handlers::discard_branch(*agents_, request);
}
RpcResult<AgentListBranchesResponse> GrpcKvService::agent_list_branches(CallContext&, const AgentListBranchesRequest&) {
  return agent_handlers::list_branches(*agents_);
}
RpcResult<AgentBranchGetResponse> GrpcKvService::agent_branch_get(CallContext&, const AgentBranchGetRequest& request) {
  return agent_handlers::branch_get(*agents_, request);
}
RpcResult<AgentBranchPutResponse> GrpcKvService::agent_branch_put(CallContext&, const AgentBranchPutRequest& request) {
  return agent_handlers::branch_put(*agents_, request);
}
RpcResult<AgentCasPutResponse> GrpcKvService::agent_cas_put(CallContext&, const AgentCasPutRequest& request) {
  return agent_handlers::cas_put(*agents_, request);
}
RpcResult<AgentAddStepResponse> GrpcKvService::agent_add_step(CallContext&, const AgentAddStepRequest& request) {
  return agent_handlers::add_step(*agents_, request);
}
RpcResult<AgentGetStepResponse> GrpcKvService::agent_get_step(CallContext&, const AgentGetStepRequest& request) {
  return agent_handlers::get_step(*agents_, request);
}
RpcResult<AgentAddEdgeResponse> GrpcKvService::agent_add_edge(CallContext&, const AgentAddEdgeRequest& request) {
  return agent_handlers::add_edge(*agents_, request);
}
RpcResult<AgentGetEdgesResponse> GrpcKvService::agent_get_edges(CallContext&, const AgentGetEdgesRequest& request) {
  return agent_handlers::get_edges(*agents_, request);
}
RpcResult<AgentEdgeHistoryResponse> GrpcKvService::agent_edge_history(CallContext&,
                                                                      const AgentEdgeHistoryRequest& request) {
  return agent_handlers::edge_history(*agents_, request);
}
RpcResult<AgentExpireEdgeResponse> GrpcKvService::agent_expire_edge(CallContext&,
                                                                    const AgentExpireEdgeRequest& request) {
  return agent_handlers::expire_edge(*agents_, request);
}
RpcResult<AgentGetContentResponse> GrpcKvService::agent_get_content(CallContext&,
                                                                    const AgentGetContentRequest& request) {
  return agent_handlers::get_content(*agents_, request);
}
RpcResult<AgentLocalTraverseResponse> GrpcKvService::agent_local_traverse(CallContext&,
                                                                          const AgentLocalTraverseRequest& request) {
  return agent_handlers::local_traverse(*agents_, request);
}
grpc::Status GrpcKvService::agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                                   grpc_service::ServerWriter<AgentWriteEventProto>& events) {
  return agent_handlers::subscribe_writes(*kv_->db(), call, request, events, "subscriber lagged behind");
}

}  // namespace zududor::network::service
