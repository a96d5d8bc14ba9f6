// Graph writes and reads: the client's message goes to every node of the graph index in turn,
// and the answers are gathered in that order. Every node holds the whole graph (a write reaches
// them all), so a read asks them all and answers what they hold together, each answer once:
// an edge that several nodes return is one edge, and a search answers k distinct graph nodes.
// A node that fails ends the call, so no answer is gathered without a node it needed: one that
// was not reached is named (UNAVAILABLE "{operation}: node {id} did not answer: {message}",
// fan_out.h), a node's refusal is the answer unchanged.
#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>

#include "network/gateway_service/fan_out.h"
#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::RpcResult;
using grpc_service::ZududOrClient;
using NodeList = std::vector<std::pair<std::uint64_t, std::string>>;

// Sends a copy of `request` (fields the protocol does not know dropped, no metadata) to each
// node of `nodes` in list order, the next only once the previous answered, and hands each
// answer to take(answer). The first failure (no client, or the node's status, as
// fan_out_failure names it for operation `what`) ends the walk.
template <class Request, class Ask, class Take>
std::optional<grpc::Status> ask_in_turn(GatewayService& gateway, std::string_view what, const NodeList& nodes,
                                        const Request& request, Ask ask, Take take) {
  for (const auto& node : nodes) {
    auto client = gateway.client_for(node.second);
    if (!client) return std::move(client).error();
    Request out = request;
    out.DiscardUnknownFields();
    auto answer = ask(*client, out);
    if (!answer) {
      const NodeFailure failure{node.first, std::move(answer).error()};
      return fan_out_failure(what, std::span(&failure, 1));
    }
    take(std::move(*answer));
  }
  return std::nullopt;
}

// The frame of every graph data handler: token check, the graph's nodes, the walk over them.
template <class Response, class Request, class Ask, class Take>
RpcResult<Response> serve_in_turn(GatewayService& gateway, std::string_view what,
                                  std::optional<grpc::Status> token_refusal, const Request& request, Ask ask,
                                  Take take) {
  if (token_refusal) return std::unexpected(std::move(*token_refusal));
  auto nodes = gateway.graph_node_addrs(request.graph_name());
  if (!nodes) return std::unexpected(std::move(nodes).error());
  if (auto failed = ask_in_turn(gateway, what, *nodes, request, ask, take)) return std::unexpected(std::move(*failed));
  return Response();
}

// Ascending distance; a distance that is not a number goes after every number.
bool nearer(const GraphSearchResult& a, const GraphSearchResult& b) {
  if (std::isnan(a.distance())) return false;
  return std::isnan(b.distance()) || a.distance() < b.distance();
}

// Everything an edge answer says: copies from several nodes are one edge when all of it
// agrees. Copies that differ (a node that missed a write) are both answered.
using EdgeIdentity = std::tuple<std::uint64_t, std::uint64_t, std::string, std::uint64_t, std::uint64_t, std::string>;

EdgeIdentity identity_of(const GraphEdge& edge) {
  return {edge.src(), edge.dst(), edge.edge_type(), edge.valid_from(), edge.valid_to(), edge.properties()};
}

// One hit per graph node, at the first place the node came and with its nearest distance.
std::vector<GraphSearchResult> nearest_per_node(std::vector<GraphSearchResult> hits) {
  std::vector<GraphSearchResult> distinct;
  std::unordered_map<std::uint64_t, std::size_t> place;
  for (GraphSearchResult& hit : hits) {
    const auto [it, first] = place.try_emplace(hit.node_id(), distinct.size());
    if (first) {
      distinct.push_back(std::move(hit));
    } else if (nearer(hit, distinct[it->second])) {
      distinct[it->second].set_distance(hit.distance());
    }
  }
  return distinct;
}

}  // namespace

RpcResult<NodeList> GatewayService::graph_node_addrs(std::string_view graph_name) const {
  const auto index = metadata_->get_graph_index(graph_name);
  if (!index) return all_node_addrs();
  if (index->node_ids.empty()) {
    return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE,
                                   fmt::format("graph index {} lists no nodes", graph_name));
  }
  NodeList out;
  out.reserve(index->node_ids.size());
  for (const std::uint64_t id : index->node_ids) {
    const auto node = metadata_->get_node(id);
    if (!node) {
      return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE,
                                     fmt::format("node {} for graph index {} not registered", id, graph_name));
    }
    out.emplace_back(id, normalize_addr(node->data_addr));
  }
  return out;
}

RpcResult<GraphAddNodeResponse> GatewayService::graph_add_node(CallContext& call, const GraphAddNodeRequest& request) {
  return serve_in_turn<GraphAddNodeResponse>(
      *this, "graph_add_node", check_token(call.metadata()), request,
      [](const ZududOrClient& client, const GraphAddNodeRequest& out) { return client.graph_add_node(out); },
      [](GraphAddNodeResponse&&) {});
}

RpcResult<GraphAddEdgeResponse> GatewayService::graph_add_edge(CallContext& call, const GraphAddEdgeRequest& request) {
  return serve_in_turn<GraphAddEdgeResponse>(
      *this, "graph_add_edge", check_token(call.metadata()), request,
      [](const ZududOrClient& client, const GraphAddEdgeRequest& out) { return client.graph_add_edge(out); },
      [](GraphAddEdgeResponse&&) {});
}

RpcResult<GraphQueryEdgesResponse> GatewayService::graph_query_edges(CallContext& call,
                                                                     const GraphQueryEdgesRequest& request) {
  GraphQueryEdgesResponse gathered;
  std::set<EdgeIdentity> seen;
  auto walked = serve_in_turn<GraphQueryEdgesResponse>(
      *this, "graph_query_edges", check_token(call.metadata()), request,
      [](const ZududOrClient& client, const GraphQueryEdgesRequest& out) { return client.graph_query_edges(out); },
      [&](GraphQueryEdgesResponse&& answer) {
        for (GraphEdge& edge : *answer.mutable_edges()) {
          if (seen.insert(identity_of(edge)).second) *gathered.add_edges() = std::move(edge);
        }
      });
  if (!walked) return walked;
  return gathered;
}

RpcResult<GraphSearchResponse> GatewayService::graph_search(CallContext& call, const GraphSearchRequest& request) {
  std::vector<GraphSearchResult> hits;
  auto walked = serve_in_turn<GraphSearchResponse>(
      *this, "graph_search", check_token(call.metadata()), request,
      [](const ZududOrClient& client, const GraphSearchRequest& out) { return client.graph_search(out); },
      [&](GraphSearchResponse&& answer) {
        for (GraphSearchResult& hit : *answer.mutable_results()) hits.push_back(std::move(hit));
      });
  if (!walked) return walked;
  hits = nearest_per_node(std::move(hits));
  std::stable_sort(hits.begin(), hits.end(), nearer);
  if (hits.size() > request.k()) hits.resize(request.k());
  GraphSearchResponse response;
  for (GraphSearchResult& hit : hits) *response.add_results() = std::move(hit);
  return response;
}

}  // namespace zududor::network::gateway_service
