#include "network/agent_gateway_service/agent_gateway_service.h"

#include <algorithm>

namespace zududor::network::agent_gateway_service {

using grpc_service::Metadata;
using grpc_service::ZududOrClient;

AgentGatewayService::AgentGatewayService(std::shared_ptr<metadata_client::MetadataClient> metadata)
    : metadata_(std::move(metadata)) {}

AgentGatewayService& AgentGatewayService::with_auth(auth::JwtAuth auth) {
  auth_ = std::make_shared<const auth::JwtAuth>(std::move(auth));
  return *this;
}

grpc_service::AgentStateServiceServer AgentGatewayService::into_server(std::shared_ptr<AgentGatewayService> service) {
  return grpc_service::AgentStateServiceServer(std::move(service), grpc_service::MessageLimits::unlimited());
}

grpc_service::RpcResult<std::string> AgentGatewayService::pick_agent_node() const {
  const auto nodes = metadata_->get_all_nodes();
  if (nodes.empty()) return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE, "no data nodes registered");
  const auto lowest = std::min_element(nodes.begin(), nodes.end(),
                                       [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  return gateway_service::normalize_addr(lowest->data_addr);
}

grpc_service::RpcResult<ZududOrClient> AgentGatewayService::client_for(const std::string& address) {
  return clients_.client_for(address);
}

grpc_service::RpcResult<ZududOrClient> AgentGatewayService::agent_client() {
  auto address = pick_agent_node();
  if (!address) return std::unexpected(std::move(address).error());
  return client_for(*address);
}

std::optional<grpc::Status> AgentGatewayService::check_token(const CallContext& call) const {
  if (!auth_) return std::nullopt;
  auto claims = auth_->validate_request(call.metadata());
  if (!claims) return std::move(claims).error();
  return std::nullopt;
}

template <class Response, class Send>
grpc_service::RpcResult<Response> AgentGatewayService::forward(CallContext& call, Send send) {
  if (auto refused = check_token(call)) return std::unexpected(std::move(*refused));
  auto client = agent_client();
  if (!client) return std::unexpected(std::move(client).error());
  Metadata response_metadata;
  RpcResult<Response> answer = send(*client, &response_metadata);
  for (auto& [name, value] : response_metadata) call.add_response_metadata(name, value);
  return answer;
}

// One forwarded method: the request goes out as it came, the answer comes back as it went.
#define ZUDUDOR_FORWARD(operation, node_operation, Request, Response)                                  \
  grpc_service::RpcResult<Response> AgentGatewayService::operation(CallContext& call,                 \
                                                                   const Request& request) {          \
    return forward<Response>(call, [&](const ZududOrClient& client, Metadata* response_metadata) {     \
      return client.node_operation(request, response_metadata);                                       \
    });                                                                                               \
  }
ZUDUDOR_FORWARD(fork, agent_fork, AgentForkRequest, AgentForkResponse)
ZUDUDOR_FORWARD(merge_branch, agent_merge_branch, AgentMergeBranchRequest, AgentMergeBranchResponse)
ZUDUDOR_FORWARD(discard_branch, agent_discard_branch, AgentDiscardBranchRequest, AgentDiscardBranchResponse)
ZUDUDOR_FORWARD(list_branches, agent_list_branches, AgentListBranchesRequest, AgentListBranchesResponse)
ZUDUDOR_FORWARD(branch_put, agent_branch_put, AgentBranchPutRequest, AgentBranchPutResponse)
ZUDUDOR_FORWARD(branch_get, agent_branch_get, AgentBranchGetRequest, AgentBranchGetResponse)
ZUDUDOR_FORWARD(add_step, agent_add_step, AgentAddStepRequest, AgentAddStepResponse)
ZUDUDOR_FORWARD(add_edge, agent_add_edge, AgentAddEdgeRequest, AgentAddEdgeResponse)
ZUDUDOR_FORWARD(get_step, agent_get_step, AgentGetStepRequest, AgentGetStepResponse)
ZUDUDOR_FORWARD(get_content, agent_get_content, AgentGetContentRequest, AgentGetContentResponse)
ZUDUDOR_FORWARD(get_edges, agent_get_edges, AgentGetEdgesRequest, AgentGetEdgesResponse)
ZUDUDOR_FORWARD(cas_put, agent_cas_put, AgentCasPutRequest, AgentCasPutResponse)
ZUDUDOR_FORWARD(expire_edge, agent_expire_edge, AgentExpireEdgeRequest, AgentExpireEdgeResponse)
ZUDUDOR_FORWARD(edge_history, agent_edge_history, AgentEdgeHistoryRequest, AgentEdgeHistoryResponse)
#undef ZUDUDOR_FORWARD

// The one converting method: the node's traversal under the gateway's own message names, with
// the node's response metadata left behind.
grpc_service::RpcResult<AgentTraverseResponse> AgentGatewayService::traverse(CallContext& call,
                                                                             const AgentTraverseRequest& request) {
  return forward<AgentTraverseResponse>(call, [&](const ZududOrClient& client, Metadata*) -> RpcResult<AgentTraverseResponse> {
    AgentLocalTraverseRequest node_request;
    node_request.set_start_step_id(request.start_step_id());
    node_request.set_direction(request.direction());
    node_request.set_max_depth(request.max_depth());
    auto walked = client.agent_local_traverse(node_request);
    if (!walked) return std::unexpected(std::move(walked).error());
    AgentTraverseResponse response;
    response.mutable_step_jsons()->Swap(walked->mutable_step_jsons());
    response.mutable_edges()->Swap(walked->mutable_edges());
    return response;
  });
}

}  // namespace zududor::network::agent_gateway_service
