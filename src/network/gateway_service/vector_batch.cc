// vector_batch_put and vector_batch_delete: many vectors of one index, one sub-batch per node.
//
// Each put entry goes to the node that placement (vector_placement.h) gives the same vector
// written alone, so a single get finds what a batch wrote and the other way round. Deletes of
// an index placed by id are grouped by the node of each id; deletes of an index placed by
// centroid go whole to every node of the index (the id alone cannot name the node). A group
// keeps the client's order. The node list is taken first, also for an empty batch.
//
// The sub-batches are sent at once; the answer is the sum of the nodes' counts (modulo 2^32)
// once every node has answered, or, when one failed, fan_out_failure's (fan_out.h: UNAVAILABLE
// naming the nodes not reached, else the first refusal in node-id order). Sub-batches other
// nodes accepted stay written.
//
// On an index placed by centroid an id may already be kept on another node of the index (see
// vector_ops.cc); once every sub-batch is written, each other node of the index is sent a batch
// delete of the ids whose vector now lives elsewhere (an id written twice lives where its last
// entry went). A failure there is the answer, in node-id order: the vectors are written, but
// old copies may still be visible until the batch is written again.
//
// An entry that has no node (an index that lists no nodes) fails the whole batch before any
// node is asked: NOT_FOUND "no nodes host this index".
#include <map>

#include "network/gateway_service/vector_fan_out.h"
#include "network/gateway_service/vector_placement.h"

namespace zududor::network::gateway_service {

namespace {

template <class Request>
struct Group {
  std::string addr;
  Request request;
};

// Sends each group to its node and sums the counts `count` reads from the answers; a failure
// is failed_asks' (named `what`).
template <class Request, class Response, class Method, class Count>
grpc_service::RpcResult<std::uint32_t> send_groups(GatewayService& service, std::map<std::uint64_t, Group<Request>>& groups,
                                                   Method method, Count count, std::string_view what) {
  GatewayService::NodeList nodes;
  for (const auto& [id, group] : groups) nodes.emplace_back(id, group.addr);
  auto asks = prepare_asks<Request, Response>(service, nodes, [&](const auto& entry) {
    return std::move(groups.at(entry.first).request);
  });
  if (!asks) return std::unexpected(std::move(asks).error());
  ask_all(*asks, method);
  if (auto failed = failed_asks(what, *asks)) return std::unexpected(std::move(*failed));
  std::uint32_t total = 0;  // wraps modulo 2^32
  for (auto& ask : *asks) total += count(*ask.answer);
  return total;
}

}  // namespace

grpc_service::RpcResult<VectorBatchPutResponse> GatewayService::vector_batch_put(CallContext& call,
                                                                                const VectorBatchPutRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  VectorPlacement placement(*this, request.index_name());
  if (const auto& nodes = placement.nodes(); !nodes) return std::unexpected(nodes.error());
  std::map<std::uint64_t, Group<VectorBatchPutRequest>> groups;
  std::map<std::uint64_t, std::uint64_t> node_of_id;  // where each id's last entry went
  for (const VectorBatchPutEntry& entry : request.vectors()) {
    auto node = placement.node_for(entry.vector_id(), std::span<const float>(entry.vector().data(), entry.vector().size()));
    if (!node) return std::unexpected(std::move(node).error());
    node_of_id[entry.vector_id()] = node->first;
    auto [it, added] = groups.try_emplace(node->first);
    if (added) {
      it->second.addr = std::move(node->second);
      it->second.request.set_index_name(request.index_name());
    }
    VectorBatchPutEntry* copy = it->second.request.add_vectors();
    copy->set_vector_id(entry.vector_id());
    *copy->mutable_vector() = entry.vector();
  }
  auto total = send_groups<VectorBatchPutRequest, VectorBatchPutResponse>(
      *this, groups, &grpc_service::ZududOrClient::vector_batch_put,
      [](const VectorBatchPutResponse& r) { return r.inserted(); }, "vector_batch_put");
  if (!total) return std::unexpected(std::move(total).error());
  if (placement.by_centroid()) {
    std::map<std::uint64_t, Group<VectorBatchDeleteRequest>> old_copies;
    for (const auto& [node_id, addr] : *placement.nodes()) {
      Group<VectorBatchDeleteRequest> group{addr, {}};
      group.request.set_index_name(request.index_name());
      for (const auto& [vector_id, placed] : node_of_id) {
        if (placed != node_id) group.request.add_vector_ids(vector_id);
      }
      if (group.request.vector_ids_size() > 0) old_copies.emplace(node_id, std::move(group));
    }
    auto removed = send_groups<VectorBatchDeleteRequest, VectorBatchDeleteResponse>(
        *this, old_copies, &grpc_service::ZududOrClient::vector_batch_delete,
        [](const VectorBatchDeleteResponse& r) { return r.deleted(); }, "vector_batch_put");
    if (!removed) return std::unexpected(std::move(removed).error());
  }
  VectorBatchPutResponse response;
  response.set_inserted(*total);
  return response;
}

grpc_service::RpcResult<VectorBatchDeleteResponse> GatewayService::vector_batch_delete(
    CallContext& call, const VectorBatchDeleteRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  VectorPlacement placement(*this, request.index_name());
  const auto& nodes = placement.nodes();
  if (!nodes) return std::unexpected(nodes.error());
  std::map<std::uint64_t, Group<VectorBatchDeleteRequest>> groups;
  if (placement.by_centroid()) {
    for (const auto& [id, addr] : *nodes) {
      auto& group = groups[id];
      group.addr = addr;
      group.request.set_index_name(request.index_name());
      *group.request.mutable_vector_ids() = request.vector_ids();
    }
  } else {
    for (const std::uint64_t vector_id : request.vector_ids()) {
      auto node = placement.node_for(vector_id, std::nullopt);
      if (!node) return std::unexpected(std::move(node).error());
      auto [it, added] = groups.try_emplace(node->first);
      if (added) {
        it->second.addr = std::move(node->second);
        it->second.request.set_index_name(request.index_name());
      }
      it->second.request.add_vector_ids(vector_id);
    }
  }
  auto total = send_groups<VectorBatchDeleteRequest, VectorBatchDeleteResponse>(
      *this, groups, &grpc_service::ZududOrClient::vector_batch_delete,
      [](const VectorBatchDeleteResponse& r) { return r.deleted(); }, "vector_batch_delete");
  if (!total) return std::unexpected(std::move(total).error());
  VectorBatchDeleteResponse response;
  response.set_deleted(*total);
  return response;
}

}  // namespace zududor::network::gateway_service
