// What the graph engine and its vector backends share: the settings of one graph, the
// column-family writes a backend's insert or remove returns, and the backend interface.
//
// A graph indexes the vectors of its nodes through one backend, which the graph engine builds
// from the graph's settings and owns alone. A backend never writes to the database: insert and
// remove return the writes (GraphVectorOps) that the engine puts into the node's write batch.
// Every operation may be called from any number of threads at once; each backend guards its
// own state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/vector/types.h"

namespace zududor::engine::vector::disk_hnsw {

// The settings of one graph. The data node service fills it from a create-graph-index request
// and applies the defaults there (m 16, m_max0 2 * m, ef_construction 200, ef_search 64,
// nlist 1024, nprobe 16, pq_num_sub 32, use_spfresh 0).
struct GraphEngineConfig {
  std::string name;
  std::uint64_t m = 16;
  std::uint64_t m_max0 = 32;  // neighbours per node; also the adj merge operator's limit
  std::uint64_t ef_construction = 200;
  std::uint64_t ef_search = 64;
  std::uint64_t edge_segment_duration = 0;
  std::uint32_t dim = 0;
  std::uint32_t nlist = 1024;
  std::uint32_t nprobe = 16;
  std::uint32_t pq_num_sub = 32;
  std::uint8_t use_spfresh = 0;  // 1 selects the SPFresh backend, anything else disk HNSW
  std::uint8_t metric = 0;       // DistanceMetric byte: 0 L2, 1 Cosine, 2 InnerProduct
};

// The metric byte of a request's metric text, compared in lower case: "ip" and
// "inner_product" give 2, "cosine" gives 1, anything else (the empty text too) gives 0.
std::uint8_t graph_metric_byte(std::string_view text);

using KeyValue = std::pair<std::string, std::string>;

// The writes of one insert or remove, each list in the order the backend made its entries.
// Keys, values and operands are the backend's own formats. The graph engine writes the puts
// and merges of an insert; the delete lists are not written.
struct GraphVectorOps {
  std::vector<KeyValue> adj_puts;
  std::vector<std::string> adj_deletes;
  std::vector<KeyValue> adj_merges;  // (key, merge operand)
  std::vector<KeyValue> vec_puts;
  std::vector<std::string> vec_deletes;
  std::vector<KeyValue> sq_puts;
  std::vector<std::string> sq_deletes;

  friend bool operator==(const GraphVectorOps&, const GraphVectorOps&) = default;
};

class GraphVectorBackend {
 public:
  static constexpr std::uint8_t kDiskHnsw = 0;
  static constexpr std::uint8_t kSpFresh = 1;

  virtual ~GraphVectorBackend() = default;

  // Indexes the node's vector and returns the writes that persist it. "vector dimension
  // mismatch" (nothing changes) for a vector whose length is not the graph's dim.
  virtual TextResult<GraphVectorOps> insert(std::uint64_t id, std::vector<float> vector) = 0;
  virtual GraphVectorOps remove(std::uint64_t id) = 0;
  // At most k (node id, distance) pairs, nearest first. ef is the backend's search width
  // (absent: its default). "query dimension mismatch" for a query of the wrong length.
  virtual TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                                   std::optional<std::uint64_t> ef) = 0;
  virtual std::optional<std::vector<float>> get_vector(std::uint64_t id) = 0;
  // The number of nodes that hold a vector.
  virtual std::uint64_t pending_count() = 0;
  // kDiskHnsw or kSpFresh.
  virtual std::uint8_t backend_type() const = 0;
  virtual void train() = 0;
  virtual bool is_trained() = 0;
  // Brings back a node that the graph's column families hold, when a graph is opened again:
  // `vector` from the vec family and `stored_adjacency`, the adj value under the node's id
  // (empty when there is none). Returns no writes: the database holds them already.
  // "vector dimension mismatch" (nothing changes) for a vector of the wrong length.
  virtual TextStatus restore(std::uint64_t id, std::vector<float> vector, std::string_view stored_adjacency) = 0;
};

}  // namespace zududor::engine::vector::disk_hnsw
