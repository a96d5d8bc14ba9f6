/*
 * Adapts the HNSW index to the common backend interface. insert and remove convert the index's
 * writes into graph ops for the caller, search passes straight through, and restore decodes the
 * stored neighbour bytes before handing the node back to the index.
 */
#include "engine/vector/disk_hnsw/backend_hnsw.h"

#include "engine/graph/edge_merge.h"

namespace zududor::engine::vector::disk_hnsw {

TextResult<GraphVectorOps> DiskHnswBackend::insert(std::uint64_t id, std::vector<float> vector) {
  auto ops = index_.insert(id, std::move(vector));
  // A refused insert passes on the index's error, and the caller gets no ops to store.
  if (!ops) return std::unexpected(std::move(ops).error());
  return to_graph_ops(std::move(*ops));
}

GraphVectorOps DiskHnswBackend::remove(std::uint64_t id) { return to_graph_ops(index_.remove(id)); }

TextResult<std::vector<Neighbor>> DiskHnswBackend::search(std::span<const float> query, std::uint64_t k,
                                                          std::optional<std::uint64_t> ef) {
  return index_.search(query, k, ef);
}

TextStatus DiskHnswBackend::restore(std::uint64_t id, std::vector<float> vector, std::string_view stored_adjacency) {
  return index_.restore(id, std::move(vector), graph::decode_neighbor_list(stored_adjacency));
}

}  // namespace zududor::engine::vector::disk_hnsw
