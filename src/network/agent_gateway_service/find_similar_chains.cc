// FindSimilarChains: the agent steps whose embeddings lie nearest to a query, each with the
// steps and edges that a backward walk of the causal graph reaches from it.
//
// Search phase: every registered node, by ascending id and one after another, is asked for its
// `k` nearest vectors in "_agent_embeddings" (ef_search = the request's ef). A node that has no
// such index adds nothing: it says so with NOT_FOUND, or, as a storage node does, with INTERNAL
// and its vector manager's text "vector index '_agent_embeddings' not found" (a node holds the
// index only once an agent step with an embedding was written there). Any other failure ends
// the call with its status. The
// gathered hits are stably sorted by distance (equal distances keep the gathering order: lower
// node id first, then the node's own order; a NaN distance sorts after every number) and cut
// to `k`; duplicates stay.
//
// Chain phase: for each kept hit in order, in the agent group (each call with the failover of
// on_agent_group), AgentGetStep of the hit's id (a step the group does not know is skipped)
// and then a "backward" AgentLocalTraverse of chain_depth. Any failure ends the call with its
// status and nothing gathered so far is answered. All node calls of one call are made in series.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "network/agent_gateway_service/agent_gateway_service.h"

namespace zududor::network::agent_gateway_service {

namespace {

// Strict order of distances with every NaN after every number, so the sort stays a valid strict
// weak ordering whatever the nodes answer.
// Whether a node's search failure only says that the node holds no "_agent_embeddings" index.
bool lacks_the_index(const grpc::Status& status) {
  static const std::string kStorageNodeText = fmt::format("vector index '{}' not found", kAgentEmbeddingsIndex);
  return status.error_code() == grpc::StatusCode::NOT_FOUND ||
         (status.error_code() == grpc::StatusCode::INTERNAL && status.error_message() == kStorageNodeText);
}

bool nearer(const VectorSearchResult& a, const VectorSearchResult& b) {
  const bool a_nan = std::isnan(a.distance());
  const bool b_nan = std::isnan(b.distance());
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.distance() < b.distance();
}

}  // namespace

grpc_service::RpcResult<AgentFindSimilarChainsResponse> AgentGatewayService::find_similar_chains(
    CallContext& call, const AgentFindSimilarChainsRequest& request) {
  if (auto refused = check_token(call)) return std::unexpected(std::move(*refused));

  const auto catalogue_nodes = metadata_->get_all_nodes();
  if (catalogue_nodes.empty()) {
    return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE, "no data nodes registered");
  }
  std::vector<std::pair<std::uint64_t, std::string>> nodes;
  nodes.reserve(catalogue_nodes.size());
  for (const auto& node : catalogue_nodes) {
    nodes.emplace_back(node.node_id, gateway_service::normalize_addr(node.data_addr));
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<VectorSearchResult> hits;
  for (const auto& [node_id, address] : nodes) {
    auto client = client_for(address);
    if (!client) return std::unexpected(std::move(client).error());
    VectorSearchRequest search;
    search.set_index_name(kAgentEmbeddingsIndex);
    *search.mutable_query() = request.query_embedding();
    search.set_k(request.k());
    search.set_ef_search(request.ef());
    auto found = client->vector_search(search);
    if (!found) {
      if (lacks_the_index(found.error())) continue;
      return std::unexpected(std::move(found).error());
    }
    for (auto& hit : *found->mutable_results()) hits.push_back(std::move(hit));
  }
  std::stable_sort(hits.begin(), hits.end(), nearer);
  if (hits.size() > request.k()) hits.resize(request.k());

  AgentFindSimilarChainsResponse response;
  for (const auto& hit : hits) {
    AgentGetStepRequest get_step;
    get_step.set_step_id(hit.id());
    auto step = on_agent_group<AgentGetStepResponse>(
        [&](const grpc_service::ZududOrClient& client) { return client.agent_get_step(get_step); });
    if (!step) return std::unexpected(std::move(step).error());
    if (!step->found()) continue;
    AgentLocalTraverseRequest walk;
    walk.set_start_step_id(hit.id());
    walk.set_direction("backward");
    walk.set_max_depth(request.chain_depth());
    auto walked = on_agent_group<AgentLocalTraverseResponse>(
        [&](const grpc_service::ZududOrClient& client) { return client.agent_local_traverse(walk); });
    if (!walked) return std::unexpected(std::move(walked).error());
    auto* chain = response.add_chains();
    chain->set_anchor_step_json(std::move(*step->mutable_step_json()));
    chain->set_distance(hit.distance());
    chain->mutable_step_jsons()->Swap(walked->mutable_step_jsons());
    chain->mutable_edges()->Swap(walked->mutable_edges());
  }
  return response;
}

}  // namespace zududor::network::agent_gateway_service
