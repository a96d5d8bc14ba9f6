// AgentGatewayService: the object behind the gateway's agent-state service
// "zududor.AgentStateService". The gateway keeps no agent state: every call goes to the agent
// group (engine/shard/agent_placement.h), the Raft group whose members are the replicas of
// cf_system's first shard, through their data-plane agent methods.
//
// Member choice (agent_members) is made afresh on every call from the local catalogue
// replica: the member that last answered, then the host shard's recorded leader, then the
// other members by ascending id, each at its data address normalized (normalize_addr).
// Statuses of its own: UNAVAILABLE "no data nodes registered" (empty catalogue), UNAVAILABLE
// "agent state has no group yet: column family cf_system has no shard" (the catalogue has not
// made that shard, or registered none of its replicas) and, from the client cache, UNAVAILABLE
// "cannot connect to {address}: {parser's text}".
//
// Failover (on_agent_group): a member answers a write only while it leads the group, and any
// member answers a read. An answer that another member may give instead is followed there: a
// refusal naming a leader ("not leader, hint: {raft address}", of a registered member not yet
// tried in this round) goes to that member at once; one naming none, the member's "agent
// group is not open on this node", a read barrier that failed ("leadership lost", "raft node
// closed"), and a call that never reached its node (no connection) go to the next member.
// Once every member was tried the round starts again after a pause (100 ms, doubling to 800
// ms), for kAgentRounds rounds; the last answer is then the caller's. Every other answer,
// success or error, is the caller's at once: a write that reached a node is never sent twice.
//
// Client cache: one ZududOrClient per normalized address, over channel_pool, without
// message-size limits; made on first use; a client whose node could not be reached is dropped,
// so the next call connects afresh. It is this service's own, apart from the data-plane
// gateway's pool.
//
// Forwarding (the fifteen unary methods but find_similar_chains): each incoming call is sent
// at "/zududor.ZududOr/Agent{Method}" (Traverse at AgentLocalTraverse, its messages converted
// field for field) to the member failover chooses. The caller's metadata never reaches the
// node; the answering node's response metadata and status reach the caller unchanged. No
// deadline, no log line.
//
// find_similar_chains (find_similar_chains.cc) and watch_prefix (watch_prefix.cc) describe
// themselves where they are defined.
//
// Bearer tokens: with a JwtAuth attached (with_auth), every method first checks the caller's
// token exactly as the data-plane gateway's key-value methods do (JwtAuth::validate_request)
// and refuses with its UNAUTHENTICATED status before any node is chosen. Without one, every
// caller is accepted.
//
// Any number of calls run at once; the catalogue replica, the cache and the last answering
// member are locked only for single lookups, never across a node call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

  // Rounds of failover over the agent group's members before a call gives up.
  static constexpr int kAgentRounds = 5;
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  // Replaces the pause between failover rounds (tests).
  void set_sleep_for_testing(Sleep sleep) { sleep_ = std::move(sleep); }

  // The agent group's members in the order a call tries them (normalized data addresses).
  RpcResult<std::vector<std::string>> agent_members() const;
  // The cached client for `address`, made and cached on first use.
  RpcResult<grpc_service::ZududOrClient> client_for(const std::string& address);
  // `send(client)` on the agent group's members with failover (see above); what the member that
  // answered last returned, or the refusal that came before any member was called.
  template <class T, class Send>
  RpcResult<T> on_agent_group(Send send) {
    std::optional<RpcResult<T>> answer;
    grpc::Status last = call_agent_group([&](const grpc_service::ZududOrClient& client) {
      answer = send(client);
      return *answer ? grpc::Status::OK : answer->error();
    });
    if (!answer) return std::unexpected(std::move(last));
    return std::move(*answer);
  }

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
  // into its backward causal chain in the agent group (find_similar_chains.cc).
  RpcResult<AgentFindSimilarChainsResponse> find_similar_chains(CallContext& call,
                                                                const AgentFindSimilarChainsRequest& request) override;

  // Relays a member's write stream of the agent group under (cf, prefix) (watch_prefix.cc).
  grpc::Status watch_prefix(CallContext& call, const AgentWatchPrefixRequest& request,
                            grpc_service::ServerWriter<AgentWatchEventProto>& events) override;

  // ---- inspection ----
  const gateway_service::NodeClientPool& clients() const { return clients_; }

 private:
  // The caller's token refusal, when a JwtAuth is attached and the token does not pass.
  std::optional<grpc::Status> check_token(const CallContext& call) const;

  // The forwarding call: the token check, then `send(client, response metadata)` through
  // on_agent_group; the answering node's response metadata is handed on to the caller.
  template <class Response, class Send>
  RpcResult<Response> forward(CallContext& call, Send send);

  // The failover loop of on_agent_group: `send` returns the status of one call.
  grpc::Status call_agent_group(const std::function<grpc::Status(const grpc_service::ZududOrClient&)>& send);
  // The member that a refusal `answer` from `tried` sends the call to next, if it names one:
  // a registered member of `members` other than `tried`.
  std::optional<std::string> hinted_member(const grpc::Status& answer, const std::string& tried,
                                           const std::vector<std::string>& members) const;
  void remember_answering(const std::string& address);

  std::shared_ptr<metadata_client::MetadataClient> metadata_;
  gateway_service::NodeClientPool clients_;
  std::shared_ptr<const auth::JwtAuth> auth_;
  Sleep sleep_;
  mutable std::mutex answering_mutex_;
  std::string last_answering_;  // guarded by answering_mutex_: the member that last answered
};

}  // namespace zududor::network::agent_gateway_service
