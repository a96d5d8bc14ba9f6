// The agent-state methods of the data-plane service over one AgentContext, shared by the
// services that serve them. Each takes the decoded request and returns the response or a
// status:
//   - a manager's DBError is INTERNAL with the error's debug form: InvalidArgument("branch 7
//     not found");
//   - an unknown step type, edge type or direction word is INVALID_ARGUMENT "unknown
//     step_type: {}", "unknown edge_type: {}", "unknown direction: {}" (the word as sent);
//   - agent_branch_put and agent_cas_put refuse a key under the node's reserved prefixes with
//     INVALID_ARGUMENT "key {} is under the reserved prefix \"{}\"" (a merge would copy it
//     into the main data, over the node's own records), and a column family that holds the
//     agent's own records (AgentFamilies::is_record_family) with INVALID_ARGUMENT "column
//     family {} holds the agent's own records";
//   - agent_get_edges adds INVALID_ARGUMENT "direction must be 'forward' or 'backward'" and
//     "window query only supports 'forward' direction".
// The write stream (subscribe_agent_writes) relays the database's write notifications.
#pragma once

#include <string_view>

#include "network/grpc_service/call_context.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/server_writer.h"
#include "network/service/agent_context.h"
#include "zududor.pb.h"

namespace zududor::network::service::agent_handlers {

template <class M>
using RpcResult = grpc_service::RpcResult<M>;

// Whether a method changes the agent state (it runs where the group's writes are proposed) or
// only reads it.
enum class Access { Read, Write };

// The fifteen unary agent methods: X(data-plane method, handler below, Access, Request,
// Response). The services define their methods from this list.
#define ZUDUDOR_AGENT_METHODS(X)                                                                               \
  X(agent_fork, fork, Write, AgentForkRequest, AgentForkResponse)                                              \
  X(agent_merge_branch, merge_branch, Write, AgentMergeBranchRequest, AgentMergeBranchResponse)                \
  X(agent_discard_branch, discard_branch, Write, AgentDiscardBranchRequest, AgentDiscardBranchResponse)        \
  X(agent_list_branches, list_branches, Read, AgentListBranchesRequest, AgentListBranchesResponse)             \
  X(agent_branch_get, branch_get, Read, AgentBranchGetRequest, AgentBranchGetResponse)                         \
  X(agent_branch_put, branch_put, Write, AgentBranchPutRequest, AgentBranchPutResponse)                        \
  X(agent_cas_put, cas_put, Write, AgentCasPutRequest, AgentCasPutResponse)                                    \
  X(agent_add_step, add_step, Write, AgentAddStepRequest, AgentAddStepResponse)                                \
  X(agent_get_step, get_step, Read, AgentGetStepRequest, AgentGetStepResponse)                                 \
  X(agent_add_edge, add_edge, Write, AgentAddEdgeRequest, AgentAddEdgeResponse)                                \
  X(agent_get_edges, get_edges, Read, AgentGetEdgesRequest, AgentGetEdgesResponse)                             \
  X(agent_edge_history, edge_history, Read, AgentEdgeHistoryRequest, AgentEdgeHistoryResponse)                 \
  X(agent_expire_edge, expire_edge, Write, AgentExpireEdgeRequest, AgentExpireEdgeResponse)                    \
  X(agent_get_content, get_content, Read, AgentGetContentRequest, AgentGetContentResponse)                     \
  X(agent_local_traverse, local_traverse, Read, AgentLocalTraverseRequest, AgentLocalTraverseResponse)

RpcResult<AgentForkResponse> fork(AgentContext& context, const AgentForkRequest& request);
RpcResult<AgentBranchGetResponse> branch_get(AgentContext& context, const AgentBranchGetRequest& request);
RpcResult<AgentBranchPutResponse> branch_put(AgentContext& context, const AgentBranchPutRequest& request);
RpcResult<AgentListBranchesResponse> list_branches(AgentContext& context,
                                                 const AgentListBranchesRequest& request = {});
RpcResult<AgentMergeBranchResponse> merge_branch(AgentContext& context, const AgentMergeBranchRequest& request);
RpcResult<AgentDiscardBranchResponse> discard_branch(AgentContext& context, const AgentDiscardBranchRequest& request);
RpcResult<AgentCasPutResponse> cas_put(AgentContext& context, const AgentCasPutRequest& request);

RpcResult<AgentAddStepResponse> add_step(AgentContext& context, const AgentAddStepRequest& request);
RpcResult<AgentGetStepResponse> get_step(AgentContext& context, const AgentGetStepRequest& request);
RpcResult<AgentGetContentResponse> get_content(AgentContext& context, const AgentGetContentRequest& request);
RpcResult<AgentAddEdgeResponse> add_edge(AgentContext& context, const AgentAddEdgeRequest& request);
RpcResult<AgentGetEdgesResponse> get_edges(AgentContext& context, const AgentGetEdgesRequest& request);
RpcResult<AgentExpireEdgeResponse> expire_edge(AgentContext& context, const AgentExpireEdgeRequest& request);
RpcResult<AgentEdgeHistoryResponse> edge_history(AgentContext& context, const AgentEdgeHistoryRequest& request);
RpcResult<AgentLocalTraverseResponse> local_traverse(AgentContext& context, const AgentLocalTraverseRequest& request);

// At most this many writes with matching events wait for a subscriber that does not read;
// one more ends its stream with DATA_LOSS, as does missing broadcast messages (the database
// keeps the last 256 writes). A write counts once however many of its keys match, so one
// large batch never ends a subscriber that keeps up. Writers never wait for subscribers.
inline constexpr std::size_t kSubscriberBacklog = 256;

// Streams every write of `db` published after the call under (cf, prefix), except keys under
// the system's reserved prefixes (reserved_keys.h): "put" for puts and merges, "delete" for
// deletions, seq 0. A write of an agent record family counts as one of the family
// `families` shows it in (AgentFamilies::watched_family). Ends normally when the client
// leaves or the database closes; with DATA_LOSS `lag_message` when the subscriber fell behind.
grpc::Status subscribe_writes(db::DBImpl& db, const AgentFamilies& families, grpc_service::CallContext& call,
                              const AgentSubscribeWritesRequest& request,
                              grpc_service::ServerWriter<AgentWriteEventProto>& events, std::string_view lag_message);

}  // namespace zududor::network::service::agent_handlers
