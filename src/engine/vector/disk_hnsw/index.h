// DiskHnswIndex: the vector index of a graph whose backend is disk HNSW.
//
// Everything it searches is in memory: every node's raw vector, the neighbour list chosen when
// the node was inserted (its m_max0 nearest stored nodes, nearest first), optional
// scalar-quantizer codes, and the MemoryLayer that picks where a search starts. The index
// never touches the database: insert and remove return DiskHnswOps, the writes that mirror the
// change in the graph's adj, vec and sq column families:
//
//   neighbour-list put  key node id u64 BE -> encode_neighbor_list of the neighbours
//   vector put          key node id u64 BE -> the dim floats, little-endian
//   code put            key node id u64 BE -> the SQ code, one byte per dimension
//   add / remove merge  key neighbour id u64 BE -> 0x01 / 0x02 then the node id u64 LE
//   deletes             key node id u64 BE
//
// A search walks the in-memory neighbour lists and then scores every stored vector exactly, so
// it returns the exact k nearest stored vectors; the walk decides only the order of equal
// distances. Locks: `pending`, `sq` and the memory layer's own; `pending` before `sq` where
// they nest; the memory layer is never called with either held.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/vector/disk_hnsw/backend_trait.h"
#include "engine/vector/disk_hnsw/memory_layer.h"
#include "engine/vector/distance.h"
#include "engine/vector/sq.h"
#include "engine/vector/types.h"
#include "engine/vector/utils.h"

namespace zududor::engine::vector::disk_hnsw {

struct DiskHnswConfig {
  std::uint64_t dim = 0;
  std::uint64_t m = 0;                // base of the level draw; 0 keeps every node at level 0
  std::uint64_t m_max0 = 0;           // neighbours chosen for a new node
  std::uint64_t ef_construction = 0;  // carried for the graph's settings; unused
  std::uint64_t ef_search = 0;        // search width when the caller gives none
  DistanceMetric metric = DistanceMetric::L2;
};

struct DiskHnswOps {
  std::vector<KeyValue> adj_puts;
  std::vector<KeyValue> adj_merges;
  std::vector<KeyValue> vec_puts;
  std::vector<KeyValue> sq_puts;
  std::vector<std::string> adj_deletes;
  std::vector<std::string> vec_deletes;
  std::vector<std::string> sq_deletes;
};

class DiskHnswIndex {
 public:
  // The highest level a node is drawn onto (the draw is unbounded for m = 1 or u = 0).
  static constexpr std::uint64_t kMaxLevel = 32;

  explicit DiskHnswIndex(const DiskHnswConfig& config) : config_(config) {}

  // Stores the vector (replacing an earlier one of the id) with its m_max0 nearest stored
  // vectors as neighbours, an earlier vector of the same id included. "vector dimension
  // mismatch" (nothing changes) for a vector whose length is not dim.
  TextResult<DiskHnswOps> insert(std::uint64_t id, std::vector<float> vector);
  // Forgets the node: the three deletes of its key (also for an id not stored) and one remove
  // merge per former neighbour.
  DiskHnswOps remove(std::uint64_t id);
  // The exact k nearest stored vectors, ascending by distance; ef (absent: ef_search) bounds
  // the walk. "query dimension mismatch" for a query whose length is not dim.
  TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                           std::optional<std::uint64_t> ef) const;
  // Trains a scalar quantizer on every stored vector and encodes them with it; the walk then
  // measures decoded codes (results stay exact). Nothing happens without stored vectors.
  void train_sq();
  // Stores a node read back from the graph's column families, with its stored neighbour list,
  // and draws its level; returns no writes. "vector dimension mismatch" as insert.
  TextStatus restore(std::uint64_t id, std::vector<float> vector, std::vector<std::uint64_t> neighbors);

  std::optional<std::vector<float>> get_vector(std::uint64_t id) const;
  std::uint64_t pending_count() const;
  bool is_sq_trained() const;
  const DiskHnswConfig& config() const { return config_; }
  const MemoryLayer& memory_layer() const { return memory_layer_; }

 private:
  struct PendingData {
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> adjacency;
    RawVectorMap vectors;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> codes;
  };

  // floor(ln u * (-1 / ln m)) for a fresh u in [0, 1), at most kMaxLevel.
  std::uint64_t draw_level() const;
  void register_level(std::uint64_t id, std::uint64_t level, const std::vector<float>& vector);

  DiskHnswConfig config_;
  mutable std::shared_mutex pending_mutex_;
  PendingData pending_;  // guarded by pending_mutex_
  MemoryLayer memory_layer_;
  mutable std::shared_mutex sq_mutex_;
  std::optional<ScalarQuantizer> sq_;  // guarded by sq_mutex_
};

// The index's operations under the names of GraphVectorOps.
GraphVectorOps to_graph_ops(DiskHnswOps ops);

}  // namespace zududor::engine::vector::disk_hnsw
