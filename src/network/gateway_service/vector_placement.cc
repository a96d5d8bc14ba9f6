/*
 * Turns an index name and a vector into the node that holds it, from catalogue records alone. A
 * VectorPlacement reads the index record on construction and fixes there whether centroids decide;
 * node_for then tries the nearest centroid's assigned node and otherwise falls back to the id's
 * slot in the sorted node list. That list and the assigned nodes' addresses are looked up on first
 * need and kept, so a batch that calls node_for per entry does not repeat the lookups.
 */
#include "network/gateway_service/vector_placement.h"

#include <algorithm>
#include <limits>

#include "engine/vector/distance.h"

namespace zududor::network::gateway_service {

// A true result guarantees that the record exists and dim is not 0; node_for relies on this when
// it dereferences index_.
bool passes_centroid_test(const std::optional<metadata::VectorIndexMeta>& index) {
  if (!index || index->coarse_centroids.empty() || index->dim == 0) return false;
  using metadata::VectorIndexType;
  switch (index->index_type) {
    case VectorIndexType::IvfPq:
    case VectorIndexType::IvfSq:
    case VectorIndexType::SpfreshIvfPq:
    case VectorIndexType::SpfreshLsmPq:
      return true;
    default:
      return false;
  }
}

std::size_t nearest_coarse_centroid(const metadata::VectorIndexMeta& index, std::span<const float> vector) {
  const std::size_t dim = index.dim;
  if (dim == 0) return 0;
  // Integer division leaves out a trailing partial centroid: 10 floats at dim 4 give 2 centroids.
  const std::size_t count = index.coarse_centroids.size() / dim;
  // Only the compared length shrinks for a short vector; rows are still dim floats apart.
  const std::size_t len = std::min(dim, vector.size());
  constexpr std::size_t kChunk = 64;
  float dist[kChunk];
  std::size_t best_index = 0;
  float best = std::numeric_limits<float>::max();
  // Distances are computed in blocks that fit the stack buffer: 130 centroids run as 64, 64 and 2,
  // and start + i restores the overall index.
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t c = std::min(kChunk, count - start);
    engine::vector::squared_l2_to_rows(vector.data(), len, index.coarse_centroids.data() + start * dim, c, dim, dist);
    for (std::size_t i = 0; i < c; ++i) {
      if (dist[i] < best) {
        best = dist[i];
        best_index = start + i;
      }
    }
  }
  return best_index;
}

VectorPlacement::VectorPlacement(const GatewayService& service, std::string index_name)
    : service_(service),
      index_name_(std::move(index_name)),
      index_(service.metadata().get_vector_index(index_name_)),
      by_centroid_(passes_centroid_test(index_)) {}

const grpc_service::RpcResult<GatewayService::NodeList>& VectorPlacement::nodes() {
  // A failure is kept as well, so later calls on this object return the same error without a new
  // lookup.
  if (!nodes_) nodes_ = service_.nodes_for_index(index_name_);
  return *nodes_;
}

grpc_service::RpcResult<NodeEntry> VectorPlacement::registered_node(std::uint64_t node_id) {
  if (const auto it = assigned_addrs_.find(node_id); it != assigned_addrs_.end()) return NodeEntry{node_id, it->second};
  const auto node = service_.metadata().get_node(node_id);
  // A missing node is not remembered; the next call asks the catalogue again.
  if (!node) {
    return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE, fmt::format("node {} not registered", node_id));
  }
  std::string addr = normalize_addr(node->data_addr);
  assigned_addrs_.emplace(node_id, addr);
  return NodeEntry{node_id, std::move(addr)};
}

grpc_service::RpcResult<NodeEntry> VectorPlacement::node_for(std::uint64_t vector_id,
                                                             std::optional<std::span<const float>> vector) {
  if (vector && by_centroid_) {
    const std::size_t centroid = nearest_coarse_centroid(*index_, *vector);
    // The assignment list may be shorter than the centroid list; a centroid beyond its end falls
    // through to placement by id.
    if (centroid < index_->centroid_node_assignments.size()) {
      const std::uint64_t node_id = index_->centroid_node_assignments[centroid];
      if (std::find(index_->node_ids.begin(), index_->node_ids.end(), node_id) != index_->node_ids.end()) {
        return registered_node(node_id);
      }
    }
  }
  const auto& listed = nodes();
  if (!listed) return std::unexpected(listed.error());
  const GatewayService::NodeList& list = *listed;
  if (list.empty()) return grpc_service::rpc_error(grpc::StatusCode::NOT_FOUND, "no nodes host this index");
  // With nodes 2, 5 and 9, id 7 takes slot 7 mod 3 = 1, node 5. The slot depends on the list's
  // length and order, so a changed node list can move an id.
  return list[vector_id % list.size()];
}

grpc_service::RpcResult<NodeEntry> GatewayService::node_for_vector(std::string_view index_name,
                                                                   std::uint64_t vector_id,
                                                                   std::optional<std::span<const float>> vector) const {
  return VectorPlacement(*this, std::string(index_name)).node_for(vector_id, vector);
}

grpc_service::RpcResult<GatewayService::NodeList> GatewayService::nodes_for_index(std::string_view index_name) const {
  const auto index = metadata_->get_vector_index(index_name);
  if (!index) return all_node_addrs();
  NodeList out;
  out.reserve(index->node_ids.size());
  for (const std::uint64_t id : index->node_ids) {
    const auto node = metadata_->get_node(id);
    if (!node) {
      return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE,
                                     fmt::format("node {} for index {} not registered", id, index_name));
    }
    out.emplace_back(id, normalize_addr(node->data_addr));
  }
  // Sorting makes the slots independent of the order in which the record lists its nodes.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace zududor::network::gateway_service
