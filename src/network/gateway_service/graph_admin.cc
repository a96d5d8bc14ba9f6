// Graph index administration: creation on every registered node and in the catalogue; removal
// and temporal joins are not offered through the gateway.
#include <limits>

#include "metadata/op.h"
#include "network/gateway_service/fan_out.h"
#include "network/gateway_service/gateway_service.h"
#include "network/gateway_service/proposal_outcome.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::RpcResult;

// One node's share of the fan-out. Each concurrent call writes only the answer of its own element,
// so the calls need no lock between them.
struct NodeAsk {
  std::uint64_t node_id = 0;
  grpc_service::ZududOrClient client;
  RpcResult<CreateGraphIndexResponse> answer;
};

// The m_max0 the nodes build the graph with, as the catalogue records it: the request's, or
// twice its m, or 32 when both are 0. Wider than the request's field, so that twice a large m
// does not wrap.
std::uint64_t effective_m_max0(const CreateGraphIndexRequest& request) {
  if (request.m_max0() != 0) return request.m_max0();
  // The widening comes before the doubling. With m_max0 = 0 and m = 40000 this gives 80000, which
  // the 16-bit check in create_graph_index then refuses.
  if (request.m() != 0) return 2 * std::uint64_t{request.m()};
  return 32;
}

}  // namespace

RpcResult<CreateGraphIndexResponse> GatewayService::create_graph_index(CallContext& call,
                                                                       const CreateGraphIndexRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  const std::uint64_t m_max0 = effective_m_max0(request);
  // Checked before a node is asked, so a refused value leaves no index behind. 65535 passes and
  // 65536 does not, which keeps the later cast to 16 bits lossless.
  if (m_max0 > std::numeric_limits<std::uint16_t>::max()) {
    return grpc_service::rpc_error(grpc::StatusCode::INVALID_ARGUMENT,
                                   fmt::format("m_max0 {} does not fit in 16 bits (at most 65535)", m_max0));
  }
  auto nodes = all_node_addrs();
  if (!nodes) return std::unexpected(std::move(nodes).error());
  std::vector<NodeAsk> asks;
  asks.reserve(nodes->size());
  // Every client is obtained before the first call goes out, so an address that yields no client
  // ends the request while no node has created anything.
  for (const auto& [node_id, addr] : *nodes) {
    auto client = pool_.client_for(addr);
    if (!client) return std::unexpected(std::move(client).error());
    asks.push_back(NodeAsk{node_id, std::move(*client), CreateGraphIndexResponse()});
  }
  CreateGraphIndexRequest out = request;
  out.DiscardUnknownFields();
  // The calls share `out` and write into `asks` by reference, and the answers are read right
  // after. This relies on run_concurrently returning only once all of them have ended, and on
  // `asks` not growing meanwhile.
  run_concurrently(asks.size(), [&](std::size_t i) { asks[i].answer = asks[i].client.create_graph_index(out); });

  metadata::GraphIndexMeta index;
  index.index_name = request.name();
  index.index_type = metadata::GraphIndexType::HnswTemporal;
  index.dim = request.dim();
  index.m_max0 = static_cast<std::uint16_t>(m_max0);
  index.nprobe = 2;
  const CreateGraphIndexResponse* kept = nullptr;
  // Answers are taken in list order, so with several failures the first in the list is reported,
  // not the first in time. `kept` ends at the last node's answer and points into `asks`, which
  // must stay unchanged until the response is built.
  for (const NodeAsk& ask : asks) {
    if (!ask.answer) return std::unexpected(ask.answer.error());
    index.node_ids.push_back(ask.node_id);
    kept = &*ask.answer;
  }
  index.cf_ids = {kept->adj_cf(), kept->vec_cf(), kept->sq_cf(), kept->edge_cf(), kept->erev_cf(), kept->node_cf()};
  // Proposed only after every node has answered with success, so a node's failure returns before
  // the catalogue is touched.
  if (auto recorded = metadata_->propose_op(metadata::ops::CreateGraphIndex{index}); !recorded) {
    if (!proposal_outcome_unknown(recorded.error())) {
      return grpc_service::rpc_error(
          grpc::StatusCode::UNAVAILABLE,
          fmt::format("graph index '{}' was created on its nodes but the catalogue did not record it: {}",
                      request.name(), recorded.error()));
    }
    // The proposal may have been applied although its result was lost, so the catalogue is read
    // back. An entry of this name with the same node ids in the same order counts as recorded, and
    // the request goes on to succeed.
    const auto shown = metadata_->get_graph_index(request.name());
    if (!shown || shown->node_ids != index.node_ids) {
      return grpc_service::rpc_error(
          grpc::StatusCode::UNAVAILABLE,
          fmt::format("graph index '{}' was created on its nodes; whether the catalogue recorded it is unknown: {}",
                      request.name(), recorded.error()));
    }
  }
  CreateGraphIndexResponse response;
  response.set_adj_cf(kept->adj_cf());
  response.set_vec_cf(kept->vec_cf());
  response.set_sq_cf(kept->sq_cf());
  response.set_edge_cf(kept->edge_cf());
  response.set_erev_cf(kept->erev_cf());
  response.set_node_cf(kept->node_cf());
  return response;
}

// Neither argument is read: the answer is the same for every caller, and no node or catalogue is
// contacted.
RpcResult<DropGraphIndexResponse> GatewayService::drop_graph_index(CallContext&, const DropGraphIndexRequest&) {
  return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, "graph: drop_graph_index not yet wired");
}

RpcResult<GraphTemporalJoinResponse> GatewayService::graph_temporal_join(CallContext&,
                                                                         const GraphTemporalJoinRequest&) {
  return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, "graph: temporal_join via gateway not yet wired");
}

}  // namespace zududor::network::gateway_service
