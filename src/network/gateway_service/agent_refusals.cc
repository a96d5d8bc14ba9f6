// The sixteen agent-state methods of the gateway's data-plane service. The gateway routes none
// of them: agent state is served by AgentStateService (network/agent_gateway_service), and each
// method answers UNIMPLEMENTED with a fixed text, either "{method}: use AgentStateService" or
// "{method} not yet implemented". No field of the request is read and no node is contacted.
//
// With a JwtAuth attached the caller's bearer token is checked first, as for the key-value
// methods, so an unauthenticated caller learns nothing of the service beyond its refusal.
#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

namespace {
constexpr const char* kUseAgentState = ": use AgentStateService";
constexpr const char* kNotYet = " not yet implemented";
}  // namespace

#define ZUDUDOR_AGENT_REFUSAL(operation, Request, Response, suffix)                                          \
  grpc_service::RpcResult<Response> GatewayService::operation(CallContext& call, const Request&) {            \
    if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));             \
    return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, std::string(#operation) + suffix);        \
  }
ZUDUDOR_AGENT_REFUSAL(agent_fork, AgentForkRequest, AgentForkResponse, kUseAgentState)
ZUDUDOR_AGENT_REFUSAL(agent_add_step, AgentAddStepRequest, AgentAddStepResponse, kNotYet)
ZUDUDOR_AGENT_REFUSAL(agent_get_step, AgentGetStepRequest, AgentGetStepResponse, kNotYet)
ZUDUDOR_AGENT_REFUSAL(agent_get_content, AgentGetContentRequest, AgentGetContentResponse, kNotYet)
ZUDUDOR_AGENT_REFUSAL(agent_add_edge, AgentAddEdgeRequest, AgentAddEdgeResponse, kNotYet)
ZUDUDOR_AGENT_REFUSAL(agent_get_edges, AgentGetEdgesRequest, AgentGetEdgesResponse, kNotYet)
ZUDUDOR_AGENT_REFUSAL(agent_expire_edge, AgentExpireEdgeRequest, AgentExpireEdgeResponse, kUseAgentState)
ZUDUDOR_AGENT_REFUSAL(agent_edge_history, AgentEdgeHistoryRequest, AgentEdgeHistoryResponse, kUseAgentState)
ZUDUDOR_AGENT_REFUSAL(agent_local_traverse, AgentLocalTraverseRequest, AgentLocalTraverseResponse, kNotYet)
ZUDUDOR_AGENT_REFUSAL(agent_cas_put, AgentCasPutRequest, AgentCasPutResponse, kNotYet)
ZUDUDOR_AGENT_REFUSAL(agent_branch_get, AgentBranchGetRequest, AgentBranchGetResponse, kUseAgentState)
ZUDUDOR_AGENT_REFUSAL(agent_branch_put, AgentBranchPutRequest, AgentBranchPutResponse, kUseAgentState)
ZUDUDOR_AGENT_REFUSAL(agent_list_branches, AgentListBranchesRequest, AgentListBranchesResponse, kUseAgentState)
ZUDUDOR_AGENT_REFUSAL(agent_merge_branch, AgentMergeBranchRequest, AgentMergeBranchResponse, kUseAgentState)
ZUDUDOR_AGENT_REFUSAL(agent_discard_branch, AgentDiscardBranchRequest, AgentDiscardBranchResponse, kUseAgentState)
#undef ZUDUDOR_AGENT_REFUSAL

grpc::Status GatewayService::agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest&,
                                                    grpc_service::ServerWriter<AgentWriteEventProto>&) {
  if (auto refused = check_token(call.metadata())) return *refused;
  return {grpc::StatusCode::UNIMPLEMENTED, std::string("agent_subscribe_writes") + kNotYet};
}

}  // namespace zududor::network::gateway_service
