// AgentGatewayService: the object behind the gateway's agent-state service
// "zududor.AgentStateService". The gateway keeps no agent state: every call goes to one storage
// node, the registered node with the lowest id, through that node's data-plane agent methods.
//
// Node choice (pick_agent_node) is made afresh on every call from the local catalogue replica:
// the lowest node id, its data address normalized (normalize_addr). No liveness or load test:
// a registered node that is down is still chosen, and its calls fail at the node call.
// Statuses of its own: UNAVAILABLE "no data nodes registered" (empty catalogue) and, from the
// client cache, UNAVAILABLE "cannot connect to {address}: {parser's text}".
//
// Client cache: one ZududOrClient per normalized address, over channel_pool, without
// message-size limits; made on first use and never evicted. It is this service's own, apart
// from the data-plane gateway's pool.
//
// Forwarding (the fifteen unary methods but find_similar_chains): one node call per incoming
// call, at "/zududor.ZududOr/Agent{Method}" (Traverse at AgentLocalTraverse, its messages
// converted field for field). The caller's metadata never reaches the node; the node's answer,
// response metadata and status reach the caller unchanged. No retry, no deadline, no log line.
//
// find_similar_chains (find_similar_chains.cc) and watch_prefix (watch_prefix.cc) describe
// themselves where they are defined.
//
// Bearer tokens: with a JwtAuth attached (with_auth), every method first checks the caller's
// token exactly as the data-plane gateway's key-value methods do (JwtAuth::validate_request)
// and refuses with its UNAUTHENTICATED status before any node is chosen. Without one, every
// caller is accepted.
//
// Any number of calls run at once; the catalogue replica and the cache are locked only for
// single lookups, never across a node call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/auth/jwt_auth.h"
#include "network/gateway_service/node_client_pool.h"
#include "network/grpc_service/agent_state_server.h"
#include "network/grpc_service/zududor_client.h"
#include "network/metadata_client/metadata_client.h"

namespace zududor::network::agent_gateway_service {

// The vector index that holds the agent steps' embeddings on every storage node.
inline constexpr const char* kAgentEmbeddingsIndex = "_agent_embeddings";

class AgentGatewayService final : public grpc_service::AgentStateHandler {
 public:
  using CallContext = grpc_service::CallContext;
  template <class M>
  using RpcResult = grpc_service::RpcResult<M>;

  // An empty client cache, no token checker.
  explicit AgentGatewayService(std::shared_ptr<metadata_client::MetadataClient> metadata);

  // Checks bearer tokens from now on; call before the service is shared.
  AgentGatewayService& with_auth(auth::JwtAuth auth);

  // The AgentStateService server over the service, without message-size limits.
  static grpc_service::AgentStateServiceServer into_server(std::shared_ptr<AgentGatewayService> service);

  // The normalized data address of the registered node with the lowest id.
  RpcResult<std::string> pick_agent_node() const;
  // The cached client for `address`, made and cached on first use.
  RpcResult<grpc_service::ZududOrClient> client_for(const std::string& address);
  // client_for(pick_agent_node()).
  RpcResult<grpc_service::ZududOrClient> agent_client();

  // ---- AgentStateService ----
  RpcResult<AgentForkResponse> fork(CallContext& call, const AgentForkRequest& request) override;
  RpcResult<AgentMergeBranchResponse> merge_branch(CallContext& call, const AgentMergeBranchRequest& request) override;
  RpcResult<AgentDiscardBranchResponse> discard_branch(CallContext& call,
                                                       const AgentDiscardBranchRequest& request) override;
  RpcResult<AgentListBranchesResponse> list_branches(CallContext& call,
                                                     const AgentListBranchesRequest& request) override;
  RpcResult<AgentBranchPutResponse> branch_put(CallContext& call, const AgentBranchPutRequest& request) override;
  RpcResult<AgentBranchGetResponse> branch_get(CallContext& call, const AgentBranchGetRequest& request) override;
  RpcResult<AgentAddStepResponse> add_step(CallContext& call, const AgentAddStepRequest& request) override;
  RpcResult<AgentAddEdgeResponse> add_edge(CallContext& call, const AgentAddEdgeRequest& request) override;
  RpcResult<AgentGetStepResponse> get_step(CallContext& call, const AgentGetStepRequest& request) override;
  RpcResult<AgentGetContentResponse> get_content(CallContext& call, const AgentGetContentRequest& request) override;
  RpcResult<AgentGetEdgesResponse> get_edges(CallContext& call, const AgentGetEdgesRequest& request) override;
  RpcResult<AgentTraverseResponse> traverse(CallContext& call, const AgentTraverseRequest& request) override;
  RpcResult<AgentCasPutResponse> cas_put(CallContext& call, const AgentCasPutRequest& request) override;
  RpcResult<AgentExpireEdgeResponse> expire_edge(CallContext& call, const AgentExpireEdgeRequest& request) override;
  RpcResult<AgentEdgeHistoryResponse> edge_history(CallContext& call, const AgentEdgeHistoryRequest& request) override;

  // Searches "_agent_embeddings" on every node, nearest hits first, and expands each kept hit
  // into its backward causal chain on the agent node (find_similar_chains.cc).
  RpcResult<AgentFindSimilarChainsResponse> find_similar_chains(CallContext& call,
                                                                const AgentFindSimilarChainsRequest& request) override;

  // Relays the agent node's write stream under (cf, prefix) (watch_prefix.cc).
  grpc::Status watch_prefix(CallContext& call, const AgentWatchPrefixRequest& request,
                            grpc_service::ServerWriter<AgentWatchEventProto>& events) override;

  // ---- inspection ----
  const gateway_service::NodeClientPool& clients() const { return clients_; }

 private:
  // The caller's token refusal, when a JwtAuth is attached and the token does not pass.
  std::optional<grpc::Status> check_token(const CallContext& call) const;

  // The forwarding call: the token check, agent_client, then `send(client, response metadata)`;
  // the node's response metadata is handed on to the caller.
  template <class Response, class Send>
  RpcResult<Response> forward(CallContext& call, Send send);

  std::shared_ptr<metadata_client::MetadataClient> metadata_;
  gateway_service::NodeClientPool clients_;
  std::shared_ptr<const auth::JwtAuth> auth_;
};

}  // namespace zududor::network::agent_gateway_service
