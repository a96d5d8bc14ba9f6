// GrpcKvService: graph index creation and the graph methods.
#include <fmt/format.h>

#include "network/service/grpc_kv_service.h"
#include "network/service/index_requests.h"
#include "network/service/kv_messages.h"
#include "util/logging/logging.h"

namespace zududor::network::service {
namespace {

constexpr std::string_view kLogTarget = "zududor::network::service::grpc_kv_service";

using grpc_service::RpcResult;
using grpc_service::rpc_error;

// Returning the unexpected wrapper rather than a full result lets methods with different response
// types return it directly.
std::unexpected<grpc::Status> unknown_graph(std::string_view name) {
  return rpc_error(grpc::StatusCode::NOT_FOUND, fmt::format("graph '{}' not found", name));
}

// A plain string field cannot tell unset from empty, so the empty string stands for no filter: ""
// gives nullopt, while "knows" is passed on as the type to match.
std::optional<std::string> type_filter(const std::string& edge_type) {
  if (edge_type.empty()) return std::nullopt;
  return edge_type;
}

// A graph engine's batch: its keys are node ids and edge keys in big-endian bytes, in the
// graph's own families, never client text; the reserved-prefix check of client writes would
// refuse the ids whose bytes happen to spell a reserved prefix.
Status write_graph_batch(KvService& kv, const engine::wal::WriteBatch& batch) { return kv.write_trusted(batch); }

void fill(GraphEdge& out, const engine::graph::EdgeOutput& edge) {
  out.set_src(edge.src);
  out.set_dst(edge.dst);
  out.set_edge_type(edge.edge_type);
  out.set_valid_from(edge.valid_from);
  out.set_valid_to(edge.valid_to);
  out.set_properties(edge.properties);
}

}  // namespace

// A graph becomes visible in three steps: its column families are created, the request is recorded
// in the catalogue, and the engine is registered. Until the last step lookups by name do not find
// it, so a failure on the way leaves nothing that is served.
RpcResult<CreateGraphIndexResponse> GrpcKvService::create_graph_index(CallContext&,
                                                                      const CreateGraphIndexRequest& request) {
  // The same parser reads the recorded request when the node is reopened, so a request accepted
  // here yields its config again from the catalogue. It runs before the lock, so a malformed
  // request does not wait for another creation.
  auto config = parse_graph_index_request(request);
  if (!config) return std::unexpected(config.error());
  using engine::graph::GraphEngine;
  // One creation at a time: a creation must not take another one's new families for leftovers.
  std::lock_guard creating(graph_creation_mutex_);
  // This check protects live data: when the name of a graph already being served is sent again,
  // its families must not be dropped as leftovers.
  if (!kv_->graph_engine(config->name)) {
    // Families of a graph this node does not serve are what a creation that failed (or a crash)
    // between the families and the record left: they hold nothing and would refuse the name.
    if (auto cleared = GraphEngine::drop_graph_cfs(*kv_->db(), config->name); !cleared) {
      return std::unexpected(internal_error(cleared.error()));
    }
  }
  auto ids = GraphEngine::create_graph_cfs_with_config(*kv_->db(), config->name, config->m_max0, *config);
  if (!ids) return std::unexpected(internal_error(ids.error()));
  // Without a catalogue the graph is still created and registered, but no record of it is made
  // here.
  if (catalogue_) {
    if (auto recorded = catalogue_->add_graph_index(request); !recorded) {
      // Not recorded, so a restart would not open it: take the families back.
      if (auto dropped = GraphEngine::drop_graph_cfs(*kv_->db(), config->name); !dropped) {
        // A failed cleanup is only logged, and the caller gets the recording error, which is the
        // cause. Since the graph was not registered, a later creation under the same name tries to
        // drop these families again.
        LOG_WARN("[GrpcKvService] graph '{}': {}", config->name, dropped.error().to_string());
      }
      return std::unexpected(internal_error(recorded.error()));
    }
  }
  // Registration comes last because from here on other calls can find the graph, and by now its
  // families exist and any record has been made.
  kv_->register_graph_engine(config->name, std::make_shared<engine::graph::GraphEngine>(*config, *ids));
  CreateGraphIndexResponse response;
  response.set_adj_cf(ids->adj_cf);
  response.set_vec_cf(ids->vec_cf);
  response.set_sq_cf(ids->sq_cf);
  response.set_edge_cf(ids->edge_cf);
  response.set_erev_cf(ids->erev_cf);
  response.set_node_cf(ids->node_cf);
  return response;
}

RpcResult<DropGraphIndexResponse> GrpcKvService::drop_graph_index(CallContext&, const DropGraphIndexRequest&) {
  return rpc_error(grpc::StatusCode::UNIMPLEMENTED, "graph: drop_graph_index not yet wired");
}

RpcResult<GraphAddNodeResponse> GrpcKvService::graph_add_node(CallContext&, const GraphAddNodeRequest& request) {
  const auto graph = kv_->graph_engine(request.graph_name());
  if (!graph) return unknown_graph(request.graph_name());
  std::optional<std::vector<float>> vector;
  // An empty list means the node comes without a vector, and the engine gets nullopt rather than a
  // vector of length zero. Three floats in the request give a vector of three.
  if (!request.vector().empty()) vector.emplace(request.vector().begin(), request.vector().end());
  // The engine hands back a batch, which write_graph_batch then sends through the KvService. An
  // error from this call is blamed on the request, while a failed write is reported as internal.
  auto batch = graph->add_node(request.node_id(), request.properties(), std::move(vector));
  if (!batch) return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, std::move(batch).error());
  if (auto written = write_graph_batch(*kv_, *batch); !written) return std::unexpected(internal_error(written.error()));
  return GraphAddNodeResponse();
}

RpcResult<GraphAddEdgeResponse> GrpcKvService::graph_add_edge(CallContext&, const GraphAddEdgeRequest& request) {
  const auto graph = kv_->graph_engine(request.graph_name());
  if (!graph) return unknown_graph(request.graph_name());
  engine::graph::GraphEdge edge;
  edge.edge_type = request.edge_type();
  edge.properties = request.properties();
  edge.src = request.src();
  edge.dst = request.dst();
  edge.valid_from = request.valid_from();
  edge.valid_to = request.valid_to();
  // Building an edge batch has no error result, unlike add_node, so the write is the one step
  // checked here.
  if (auto written = write_graph_batch(*kv_, graph->add_edge(edge)); !written) {
    return std::unexpected(internal_error(written.error()));
  }
  return GraphAddEdgeResponse();
}

RpcResult<GraphQueryEdgesResponse> GrpcKvService::graph_query_edges(CallContext&,
                                                                    const GraphQueryEdgesRequest& request) {
  const auto graph = kv_->graph_engine(request.graph_name());
  if (!graph) return unknown_graph(request.graph_name());
  // Reads this member's own database, and no read barrier is taken in this method, so a member
  // that is behind the leader answers from what it has applied so far.
  auto edges = query_graph_edges(*graph, *kv_->db(), request.node_id(), request.time_start(), request.time_end(),
                                 request.reverse(), type_filter(request.edge_type()));
  if (!edges) return std::unexpected(internal_error(edges.error()));
  GraphQueryEdgesResponse response;
  for (const auto& edge : *edges) fill(*response.add_edges(), edge);
  return response;
}

RpcResult<GraphSearchResponse> GrpcKvService::graph_search(CallContext&, const GraphSearchRequest& request) {
  const auto graph = kv_->graph_engine(request.graph_name());
  if (!graph) return unknown_graph(request.graph_name());
  std::optional<std::uint64_t> ef;
  // Zero means the caller gave no value, and the backend is left to choose; 64 is passed on as 64.
  if (request.ef() != 0) ef = request.ef();
  // The span borrows the request's floats without copying them, which holds because the request
  // outlives the search.
  const std::span<const float> query(request.query().data(), static_cast<std::size_t>(request.query().size()));
  auto found = graph->backend().search(query, request.k(), ef);
  if (!found) return rpc_error(grpc::StatusCode::INTERNAL, std::move(found).error());
  GraphSearchResponse response;
  for (const auto& neighbor : *found) {
    GraphSearchResult* result = response.add_results();
    result->set_node_id(neighbor.id);
    result->set_distance(neighbor.distance);
  }
  return response;
}

RpcResult<GraphTemporalJoinResponse> GrpcKvService::graph_temporal_join(CallContext&,
                                                                        const GraphTemporalJoinRequest& request) {
  const auto graph = kv_->graph_engine(request.graph_name());
  if (!graph) return unknown_graph(request.graph_name());
  auto entries = kv_->temporal_join(*graph, request.node_id(), request.time_start(), request.time_end(),
                                    type_filter(request.edge_type()), request.kv_key_template(), request.kv_cf());
  // This kind has to be picked out before the general check below, which would otherwise report it
  // as an internal error.
  if (!entries && entries.error().is(DBError::Kind::InvalidArgument)) {
    return rpc_error(grpc::StatusCode::RESOURCE_EXHAUSTED, entries.error().message());  // past the join's bound
  }
  if (!entries) return std::unexpected(internal_error(entries.error()));
  GraphTemporalJoinResponse response;
  // The loop variable is not const so that values and keys can be moved out of the entries, which
  // are not used again.
  for (auto& entry : *entries) {
    ::zududor::TemporalJoinEntry* out = response.add_entries();
    fill(*out->mutable_edge(), entry.edge);
    // Lets the caller tell a missing key from an empty value: a stored "" gives true with an empty
    // kv_value, and a missing key gives false with kv_value left unset.
    out->set_kv_found(entry.kv_value.has_value());
    if (entry.kv_value) out->set_kv_value(std::move(*entry.kv_value));
    out->set_kv_key(std::move(entry.kv_key));
  }
  return response;
}

}  // namespace zududor::network::service
