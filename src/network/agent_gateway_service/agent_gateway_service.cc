/*
 * Relays agent-state calls to whichever replica of the agent group can answer them. A call passes
 * the token check in forward, then call_agent_group takes an ordered member list from the local
 * catalogue and sends to one member at a time until an answer counts as final. failover_reason
 * makes that judgement from the status code and message text alone, so the loop depends on the
 * exact wording members use. Calls share the client cache and the last answering address, which
 * lets a later call begin where an earlier one ended.
 */
#include "network/agent_gateway_service/agent_gateway_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "engine/shard/agent_placement.h"
#include "network/gateway_service/leader_hints.h"

namespace zududor::network::agent_gateway_service {

using grpc_service::Metadata;
using grpc_service::ZududOrClient;

namespace {

// With five rounds there are four pauses, 100, 200, 400 and 800 ms, so a call that keeps being
// refused sleeps 1.5 s in total on top of its sends.
constexpr std::chrono::milliseconds kFirstRoundPause{100};
constexpr std::chrono::milliseconds kLastRoundPause{800};
constexpr std::string_view kNotLeader = "not leader, hint: ";

// Why a member's answer sends the call to another member, if it does.
enum class FailoverReason {
  None,       // the answer is the caller's
  Refused,    // the member did nothing: it does not lead, holds no member, or could not pass a barrier
  Unreached,  // the call never reached the member's node
};

// Only the text is lowered, so `word` must be given in lower case or its capitals can never match.
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  // The cast matters because std::tolower is undefined for a negative char, which bytes outside
  // ASCII become where char is signed.
  const auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != text.end();
}

// Sorts a status by its message first and its code second. A not-leader refusal is recognised
// under any error code, since the second form wraps the same text inside another error; the
// remaining texts count only under UNAVAILABLE.
FailoverReason failover_reason(const grpc::Status& answer) {
  if (answer.ok()) return FailoverReason::None;
  const std::string& message = answer.error_message();
  // A member's own refusal of a write, or a proposal its group refused (a manager's error in
  // its debug form): nothing was applied.
  if (message.starts_with(kNotLeader) || message.starts_with(fmt::format("Other(\"{}", kNotLeader))) {
    return FailoverReason::Refused;
  }
  if (answer.error_code() != grpc::StatusCode::UNAVAILABLE) return FailoverReason::None;
  if (message == engine::shard::kAgentGroupNotOpen || message == "leadership lost" || message == "raft node closed") {
    return FailoverReason::Refused;  // the member's read barrier or its absence
  }
  // gRPC's texts for a connection that could not be made; a call cut off after it left may
  // have been applied, and is not sent again.
  if (contains_ignoring_case(message, "failed to connect") || contains_ignoring_case(message, "connection refused")) {
    return FailoverReason::Unreached;
  }
  return FailoverReason::None;
}

}  // namespace

AgentGatewayService::AgentGatewayService(std::shared_ptr<metadata_client::MetadataClient> metadata)
    : metadata_(std::move(metadata)),
      sleep_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {}

AgentGatewayService& AgentGatewayService::with_auth(auth::JwtAuth auth) {
  auth_ = std::make_shared<const auth::JwtAuth>(std::move(auth));
  return *this;
}

grpc_service::AgentStateServiceServer AgentGatewayService::into_server(std::shared_ptr<AgentGatewayService> service) {
  return grpc_service::AgentStateServiceServer(std::move(service), grpc_service::MessageLimits::unlimited());
}

// Builds the order by moving one entry at a time to the front. Replicas {3, 1, 2} with leader 2
// sort to 1, 2, 3 and become 2, 1, 3; if node 3 answered last, the result is 3, 2, 1. A successful
// result is never empty, which call_agent_group relies on.
grpc_service::RpcResult<std::vector<std::string>> AgentGatewayService::agent_members() const {
  const std::vector<metadata::NodeInfo> nodes = metadata_->get_all_nodes();
  if (nodes.empty()) return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE, "no data nodes registered");
  const std::optional<metadata::ShardInfo> host = engine::shard::agent_group_host(metadata_->get_all_shards());
  std::vector<std::uint64_t> ids;
  if (host) {
    ids = host->replicas;
    std::sort(ids.begin(), ids.end());
    const auto leader = std::find(ids.begin(), ids.end(), host->leader_node);
    // Rotating just this one element keeps the others in ascending order. A recorded leader that
    // is not among the replicas changes nothing.
    if (leader != ids.end()) std::rotate(ids.begin(), leader, leader + 1);
  }
  std::vector<std::string> members;
  for (const std::uint64_t id : ids) {
    const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.node_id == id; });
    // A replica without a catalogue entry has no known address and is skipped, so the list may be
    // shorter than the replica set.
    if (node != nodes.end()) members.push_back(gateway_service::normalize_addr(node->data_addr));
  }
  if (members.empty()) {
    return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE,
                                   fmt::format("agent state has no group yet: column family {} has no shard",
                                               engine::shard::kAgentGroupFamily));
  }
  std::lock_guard lock(answering_mutex_);
  // The remembered address may have left the group since; it then matches nothing and the
  // leader-first order stands.
  const auto answering = std::find(members.begin(), members.end(), last_answering_);
  if (answering != members.end()) std::rotate(members.begin(), answering, answering + 1);
  return members;
}

grpc_service::RpcResult<ZududOrClient> AgentGatewayService::client_for(const std::string& address) {
  return clients_.client_for(address);
}

void AgentGatewayService::remember_answering(const std::string& address) {
  std::lock_guard lock(answering_mutex_);
  last_answering_ = address;
}

// Translates the Raft address in a refusal into a data address, by way of the catalogue, because
// members are listed and called by data address. Both sides of the comparison are normalized, so
// equal nodes compare equal as strings.
std::optional<std::string> AgentGatewayService::hinted_member(const grpc::Status& answer, const std::string& tried,
                                                              const std::vector<std::string>& members) const {
  const std::string message = answer.error_message();  // the hint views into it
  const std::optional<std::string_view> hint = gateway_service::not_leader_hint(message);
  if (!hint) return std::nullopt;
  const std::vector<metadata::NodeInfo> nodes = metadata_->get_all_nodes();
  const metadata::NodeInfo* node = gateway_service::node_at_raft_addr(nodes, *hint);
  if (node == nullptr) return std::nullopt;
  std::string address = gateway_service::normalize_addr(node->data_addr);
  if (address == tried || std::find(members.begin(), members.end(), address) == members.end()) return std::nullopt;
  return address;
}

// Each round visits a member at most once, following hints before list order. With members A, B,
// C, if A refuses naming C and C refuses naming nobody, the round goes A, C, B. The list is
// fetched once, so later rounds start from the same first member even if the catalogue has
// changed.
grpc::Status AgentGatewayService::call_agent_group(const std::function<grpc::Status(const ZududOrClient&)>& send) {
  auto members = agent_members();
  if (!members) return std::move(members).error();
  grpc::Status last;
  std::chrono::milliseconds pause = kFirstRoundPause;
  for (int round = 1;; ++round) {
    std::set<std::string> tried;
    std::optional<std::string> next = members->front();
    while (next) {
      const std::string address = std::move(*next);
      // A moved-from optional still holds a value, so without this reset the loop would not end
      // once every member was tried.
      next.reset();
      tried.insert(address);
      auto client = client_for(address);
      // Failing to obtain a client ends the whole call here; the other members are not tried.
      if (!client) return std::move(client).error();
      last = send(*client);
      const FailoverReason reason = failover_reason(last);
      if (reason == FailoverReason::None) {
        // An error that is final also counts as an answer, so the next call starts at this member
        // too.
        remember_answering(address);
        return last;
      }
      // A refusal came over a working connection, so the client is kept in that case.
      if (reason == FailoverReason::Unreached) clients_.evict(address);
      if (auto hinted = hinted_member(last, address, *members); hinted && !tried.contains(*hinted)) {
        next = std::move(hinted);
        continue;
      }
      for (const std::string& member : *members) {
        if (!tried.contains(member)) {
          next = member;
          break;
        }
      }
    }
    // Checked before the pause, so the caller does not wait after the final round.
    if (round == kAgentRounds) return last;
    sleep_(pause);
    pause = std::min(pause * 2, kLastRoundPause);
  }
}

// An empty result means the call may proceed; a status is the refusal to return.
std::optional<grpc::Status> AgentGatewayService::check_token(const CallContext& call) const {
  if (!auth_) return std::nullopt;
  auto claims = auth_->validate_request(call.metadata());
  if (!claims) return std::move(claims).error();
  return std::nullopt;
}

// The token is checked once per call, not once per member tried. Metadata is handed on for an
// error answer as well as for a success.
template <class Response, class Send>
grpc_service::RpcResult<Response> AgentGatewayService::forward(CallContext& call, Send send) {
  if (auto refused = check_token(call)) return std::unexpected(std::move(*refused));
  Metadata response_metadata;
  RpcResult<Response> answer = on_agent_group<Response>([&](const ZududOrClient& client) {
    // This runs again for each member tried; clearing drops what a refusing member left, so only
    // the last one's metadata reaches the caller.
    response_metadata.clear();
    return send(client, &response_metadata);
  });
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
// Each line defines one method. The request is captured by reference and not consumed, because
// failover may send it several times before the method returns.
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
  // The metadata pointer goes unused, so forward finds nothing to hand on. The node request is
  // rebuilt on each attempt.
  return forward<AgentTraverseResponse>(call, [&](const ZududOrClient& client, Metadata*) -> RpcResult<AgentTraverseResponse> {
    AgentLocalTraverseRequest node_request;
    node_request.set_start_step_id(request.start_step_id());
    node_request.set_direction(request.direction());
    node_request.set_max_depth(request.max_depth());
    auto walked = client.agent_local_traverse(node_request);
    if (!walked) return std::unexpected(std::move(walked).error());
    AgentTraverseResponse response;
    // Swapping hands over the repeated fields without converting each element; `walked` is local
    // and discarded afterwards.
    response.mutable_step_jsons()->Swap(walked->mutable_step_jsons());
    response.mutable_edges()->Swap(walked->mutable_edges());
    return response;
  });
}

}  // namespace zududor::network::agent_gateway_service
