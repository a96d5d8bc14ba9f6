// vector_put, vector_get and vector_delete: one vector of an index.
//
// A put goes to the one node placement chooses (vector_placement.h), with its vector; the node
// answers the version it gave the vector. On an index placed by centroid the same id may
// already be kept on another node of the index (it was written before with a vector nearer
// another centroid, or before the index was trained); reads and searches ask every node, so
// that old copy would still answer. After the put is written, the id is therefore deleted on
// the index's other nodes, all at once, each delete bounded by the put's version: a node keeps
// a copy written at that version or later. So when two puts of one id race to different
// nodes, the one with the higher version survives whichever deletes arrive first, and a put
// made after another was answered always carries the higher version (the earlier put's
// deletes raised every node's version clock, vector_write_batcher.h), so the last answered
// put is the one kept. The node list and the clients of the other nodes are obtained before
// the put: a failure there fails the put before anything is written. A delete that fails makes
// the put fail (fan_out_failure: UNAVAILABLE naming the nodes not reached): the new vector is
// written but the old copy may still be visible, and writing the same vector again completes
// the move.
//
// A get or delete of an index placed by id goes to the node of its id. An index placed by
// centroid cannot place a read by id, so every node of the index is asked at once:
// - get: every node must answer; then, of the answers that found the vector, the one written
//   at the highest version (the first in node order among equals); a copy left behind by a put
//   whose deletes failed is older than the copy that replaced it. When some node failed, the
//   answer is fan_out_failure's, never "not found" and never the newest of the other copies:
//   the node not reached may hold a newer copy (a put whose deletes failed leaves one), which
//   an earlier read may have answered, and a read must not go back to an older value. Each
//   failure is logged ("[Gateway] vector_get: node error: {}"). An index that lists no nodes:
//   INTERNAL "no nodes available".
// - delete: every node is asked; a failure is fan_out_failure's.
// Nothing is retried.
#include "network/gateway_service/vector_fan_out.h"
#include "network/gateway_service/vector_placement.h"

namespace zududor::network::gateway_service {

namespace {

template <class Request, class Response>
using ClientMethod = grpc_service::RpcResult<Response> (grpc_service::ZududOrClient::*)(
    const Request&, grpc_service::Metadata*, const grpc_service::Metadata&) const;

// A get or delete of one vector by id, as the top of this file says: an index placed by id asks
// the node of the id and passes its answer back; an index placed by centroid asks every node of
// the index at once through `method` (a ZududOrClient member) and answers what `gather` makes of
// the asks, all answered, in node order.
template <class Request, class Response, class Gather>
grpc_service::RpcResult<Response> ask_by_id(GatewayService& service, const Request& request,
                                            ClientMethod<Request, Response> method, Gather gather) {
  VectorPlacement placement(service, request.index_name());
  Request out;
  out.set_index_name(request.index_name());
  out.set_vector_id(request.vector_id());
  if (!placement.by_centroid()) {
    auto node = placement.node_for(request.vector_id(), std::nullopt);
    if (!node) return std::unexpected(std::move(node).error());
    auto client = service.client_for(node->second);
    if (!client) return std::unexpected(std::move(client).error());
    return ((*client).*method)(out, nullptr, {});
  }
  const auto& nodes = placement.nodes();
  if (!nodes) return std::unexpected(nodes.error());
  auto asks = prepare_asks<Request, Response>(service, *nodes, [&](const auto&) { return out; });
  if (!asks) return std::unexpected(std::move(asks).error());
  ask_all(*asks, method);
  return gather(*asks);
}

using GetAsks = std::vector<NodeAsk<VectorGetRequest, VectorGetResponse>>;
using DeleteAsks = std::vector<NodeAsk<VectorDeleteRequest, VectorDeleteResponse>>;

grpc_service::RpcResult<VectorGetResponse> newest_found(GetAsks& asks) {
  VectorGetResponse* newest = nullptr;
  for (auto& ask : asks) {
    if (!ask.answer) {
      ZUDUDOR_LOG_AT(logging::Level::Warn, detail::kLogTarget, "[Gateway] vector_get: node error: {}",
                     display_status(ask.answer.error()));
      continue;
    }
    if (ask.answer->found() && (!newest || ask.answer->version() > newest->version())) newest = &*ask.answer;
  }
  if (auto failed = failed_asks("vector_get", asks)) return std::unexpected(std::move(*failed));
  if (newest) return std::move(*newest);
  if (asks.empty()) return grpc_service::rpc_error(grpc::StatusCode::INTERNAL, "no nodes available");
  return VectorGetResponse();
}

grpc_service::RpcResult<VectorDeleteResponse> all_deleted(DeleteAsks& asks) {
  if (auto failed = failed_asks("vector_delete", asks)) return std::unexpected(std::move(*failed));
  return VectorDeleteResponse();
}

// The deletes of `request`'s id on every node of a centroid-placed index but `target`, ready to
// send; none for an index placed by id, where an id has one node.
grpc_service::RpcResult<DeleteAsks> old_copy_asks(GatewayService& service, VectorPlacement& placement,
                                                  const VectorPutRequest& request, std::uint64_t target) {
  if (!placement.by_centroid()) return DeleteAsks();
  const auto& nodes = placement.nodes();
  if (!nodes) return std::unexpected(nodes.error());
  GatewayService::NodeList others;
  for (const auto& entry : *nodes) {
    if (entry.first != target) others.push_back(entry);
  }
  VectorDeleteRequest out;
  out.set_index_name(request.index_name());
  out.set_vector_id(request.vector_id());
  return prepare_asks<VectorDeleteRequest, VectorDeleteResponse>(service, others, [&](const auto&) { return out; });
}

}  // namespace

grpc_service::RpcResult<VectorPutResponse> GatewayService::vector_put(CallContext& call, const VectorPutRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  VectorPlacement placement(*this, request.index_name());
  auto node = placement.node_for(request.vector_id(),
                                 std::span<const float>(request.vector().data(), request.vector().size()));
  if (!node) return std::unexpected(std::move(node).error());
  auto client = client_for(node->second);
  if (!client) return std::unexpected(std::move(client).error());
  auto old_copies = old_copy_asks(*this, placement, request, node->first);
  if (!old_copies) return std::unexpected(std::move(old_copies).error());
  VectorPutRequest out = request;
  out.DiscardUnknownFields();
  auto written = client->vector_put(out);
  if (!written) return written;
  for (auto& ask : *old_copies) ask.request.set_older_than(written->version());
  ask_all(*old_copies, &grpc_service::ZududOrClient::vector_delete);
  if (auto failed = failed_asks("vector_put", *old_copies)) return std::unexpected(std::move(*failed));
  return written;
}

grpc_service::RpcResult<VectorGetResponse> GatewayService::vector_get(CallContext& call, const VectorGetRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  return ask_by_id(*this, request, &grpc_service::ZududOrClient::vector_get, newest_found);
}

grpc_service::RpcResult<VectorDeleteResponse> GatewayService::vector_delete(CallContext& call,
                                                                           const VectorDeleteRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  return ask_by_id(*this, request, &grpc_service::ZududOrClient::vector_delete, all_deleted);
}

}  // namespace zududor::network::gateway_service
