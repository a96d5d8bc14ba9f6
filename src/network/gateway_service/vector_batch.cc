// vector_batch_put and vector_batch_delete: many vectors of one index, one sub-batch per node.
//
// Each put entry goes to the node that placement (vector_placement.h) gives the same vector
// written alone, so a single get finds what a batch wrote and the other way round; an id the
// batch writes more than once goes whole to the node of its last entry, where the entries keep
// their order and the last one is kept. Deletes of an index placed by id are grouped by the
// node of each id; deletes of an index placed by centroid go whole to every node of the index
// (the id alone cannot name the node). A group keeps the client's order. The node list is
// taken first, also for an empty batch.
//
// The sub-batches are sent at once; the answer is the sum of the nodes' counts (modulo 2^32)
// once every node has answered, or, when one failed, fan_out_failure's (fan_out.h: UNAVAILABLE
// naming the nodes not reached, else the first refusal in node-id order). Sub-batches other
// nodes accepted stay written.
//
// On an index placed by centroid an id may already be kept on another node of the index (see
// vector_ops.cc); once every sub-batch is written, each other node of the index is sent a batch
// delete of the ids now kept elsewhere, each bounded by the version its node gave the id's
// last entry, as a single put's deletes are. A failure there is the answer: the vectors are
// written, but old copies may still be visible until the batch is written again.
//
// An entry that has no node (an index that lists no nodes) fails the whole batch before any
// node is asked: NOT_FOUND "no nodes host this index"; so does a sub-batch too large for one
// Raft entry of its node, with the node's INVALID_ARGUMENT (service::vector_entry_refusal). The
// old copies' deletes are weighed the same way, before they are sent.
#include <map>

#include "network/gateway_service/vector_fan_out.h"
#include "network/gateway_service/vector_placement.h"
#include "network/service/batch_entry.h"

namespace zududor::network::gateway_service {

namespace {

template <class Request>
struct Group {
  std::string addr;
  Request request;
};

template <class Request, class Response>
using Asks = std::vector<NodeAsk<Request, Response>>;

// Sends each group to its node, all at once; the asks answered, in node-id order, or the
// failure of the first (failed_asks, named `what`). A group too large for one Raft entry of its
// node sends nothing.
template <class Request, class Response, class Method>
grpc_service::RpcResult<Asks<Request, Response>> send_groups(GatewayService& service,
                                                             std::map<std::uint64_t, Group<Request>>& groups,
                                                             Method method, std::string_view what) {
  for (const auto& [node_id, group] : groups) {
    if (auto refusal = service::vector_entry_refusal(service::vector_entry_bytes(group.request))) {
      return grpc_service::rpc_error(grpc::StatusCode::INVALID_ARGUMENT, std::move(*refusal));
    }
  }
  GatewayService::NodeList nodes;
  for (const auto& [id, group] : groups) nodes.emplace_back(id, group.addr);
  auto asks = prepare_asks<Request, Response>(service, nodes, [&](const auto& entry) {
    return std::move(groups.at(entry.first).request);
  });
  if (!asks) return std::unexpected(std::move(asks).error());
  ask_all(*asks, method);
  if (auto failed = failed_asks(what, *asks)) return std::unexpected(std::move(*failed));
  return asks;
}

template <class Request, class Response, class Count>
std::uint32_t sum(const Asks<Request, Response>& asks, Count count) {
  std::uint32_t total = 0;  // wraps modulo 2^32
  for (const auto& ask : asks) total += count(*ask.answer);
  return total;
}

template <class Request>
Group<Request>& group_of(std::map<std::uint64_t, Group<Request>>& groups, const NodeEntry& node,
                         const std::string& index_name) {
  auto [it, added] = groups.try_emplace(node.first);
  if (added) {
    it->second.addr = node.second;
    it->second.request.set_index_name(index_name);
  }
  return it->second;
}

}  // namespace

grpc_service::RpcResult<VectorBatchPutResponse> GatewayService::vector_batch_put(CallContext& call,
                                                                                const VectorBatchPutRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  VectorPlacement placement(*this, request.index_name());
  if (const auto& nodes = placement.nodes(); !nodes) return std::unexpected(nodes.error());
  std::map<std::uint64_t, NodeEntry> node_of_id;  // where each id's last entry goes
  for (const VectorBatchPutEntry& entry : request.vectors()) {
    auto node = placement.node_for(entry.vector_id(), std::span<const float>(entry.vector().data(), entry.vector().size()));
    if (!node) return std::unexpected(std::move(node).error());
    node_of_id.insert_or_assign(entry.vector_id(), std::move(*node));
  }
  std::map<std::uint64_t, Group<VectorBatchPutRequest>> groups;
  for (const VectorBatchPutEntry& entry : request.vectors()) {
    *group_of(groups, node_of_id.at(entry.vector_id()), request.index_name()).request.add_vectors() = entry;
  }
  // Each sub-batch's ids in order: the requests move into the asks.
  std::map<std::uint64_t, std::vector<std::uint64_t>> ids_of_node;
  for (const auto& [node_id, group] : groups) {
    for (const auto& entry : group.request.vectors()) ids_of_node[node_id].push_back(entry.vector_id());
  }
  auto puts = send_groups<VectorBatchPutRequest, VectorBatchPutResponse>(
      *this, groups, &grpc_service::ZududOrClient::vector_batch_put, "vector_batch_put");
  if (!puts) return std::unexpected(std::move(puts).error());
  if (placement.by_centroid()) {
    // The version of each id's last entry: its node numbers a sub-batch's entries in order. A
    // node that gives no versions leaves its ids unbounded (0).
    std::map<std::uint64_t, std::uint64_t> version_of_id;
    for (const auto& ask : *puts) {
      const auto& ids = ids_of_node.at(ask.node_id);
      const auto& versions = ask.answer->versions();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        version_of_id[ids[i]] = i < static_cast<std::size_t>(versions.size()) ? versions[static_cast<int>(i)] : 0;
      }
    }
    std::map<std::uint64_t, Group<VectorBatchDeleteRequest>> old_copies;
    for (const NodeEntry& node : *placement.nodes()) {
      for (const auto& [vector_id, placed] : node_of_id) {
        if (placed.first == node.first) continue;
        auto& group = group_of(old_copies, node, request.index_name());
        group.request.add_vector_ids(vector_id);
        group.request.add_older_than(version_of_id.at(vector_id));
      }
    }
    auto removed = send_groups<VectorBatchDeleteRequest, VectorBatchDeleteResponse>(
        *this, old_copies, &grpc_service::ZududOrClient::vector_batch_delete, "vector_batch_put");
    if (!removed) return std::unexpected(std::move(removed).error());
  }
  VectorBatchPutResponse response;
  response.set_inserted(sum(*puts, [](const VectorBatchPutResponse& r) { return r.inserted(); }));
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
    for (const NodeEntry& node : *nodes) {
      *group_of(groups, node, request.index_name()).request.mutable_vector_ids() = request.vector_ids();
    }
  } else {
    for (const std::uint64_t vector_id : request.vector_ids()) {
      auto node = placement.node_for(vector_id, std::nullopt);
      if (!node) return std::unexpected(std::move(node).error());
      group_of(groups, *node, request.index_name()).request.add_vector_ids(vector_id);
    }
  }
  auto deleted = send_groups<VectorBatchDeleteRequest, VectorBatchDeleteResponse>(
      *this, groups, &grpc_service::ZududOrClient::vector_batch_delete, "vector_batch_delete");
  if (!deleted) return std::unexpected(std::move(deleted).error());
  VectorBatchDeleteResponse response;
  response.set_deleted(sum(*deleted, [](const VectorBatchDeleteResponse& r) { return r.deleted(); }));
  return response;
}

}  // namespace zududor::network::gateway_service
