// GraphEngine: one graph kept in a database, its nodes, vectors and time-bounded typed edges in
// six column families of type Graph, created in this order:
//
//   adj   "g:<name>:adj"   neighbour lists of the vector backend (EdgeMergeOperator on them,
//                          unless the backend is SPFresh)
//   vec   "g:<name>:vec"   node vectors written by the backend
//   sq    "g:<name>:sq"    quantized node vectors written by the backend
//   edge  "g:<name>:edge"  forward edges (edge_codec.h)
//   erev  "g:<name>:erev"  reverse edge entries
//   node  "g:<name>:node"  node id u64 BE -> the node's property bytes
//
// The engine never writes to the database itself: add_node, add_edge and remove_edge return a
// WriteBatch that the caller writes through its own write path (on a storage node, through its
// Raft group). Reads go through the database's read path (memtables, frozen memtables and
// flushed tables, read_view.h) at one read sequence. The backend indexes node vectors and is
// searched directly (backend().search).
//
// An engine is immutable after construction and may be shared by any number of threads; the
// backend guards its own state. Every write has no expiry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_impl.h"
#include "engine/vector/disk_hnsw/backend_trait.h"
#include "engine/version/merge_operator.h"
#include "engine/wal/write_batch.h"
#include "error/db_error.h"

namespace zududor::engine::graph {

using vector::disk_hnsw::GraphEngineConfig;
using vector::disk_hnsw::GraphVectorBackend;

struct GraphCfIds {
  std::uint32_t adj_cf = 0;
  std::uint32_t vec_cf = 0;
  std::uint32_t sq_cf = 0;
  std::uint32_t edge_cf = 0;
  std::uint32_t erev_cf = 0;
  std::uint32_t node_cf = 0;

  friend bool operator==(const GraphCfIds&, const GraphCfIds&) = default;
};

// An edge as an add-edge request gives it.
struct GraphEdge {
  std::string edge_type;
  std::string properties;
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;  // 0: open-ended
};

// One edge as a query returns it: `src` is always the queried node and `dst` the node at the
// other end, in reverse queries too.
struct EdgeOutput {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string edge_type;  // "type_<id>"
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::string properties;

  friend bool operator==(const EdgeOutput&, const EdgeOutput&) = default;
};

struct EdgeQuery {
  std::uint64_t node_id = 0;
  // The time window [time_start, time_end], each bound 0 for none. An edge is returned when
  // its validity overlaps the window: valid_from <= time_end, and valid_to = 0 (open-ended)
  // or valid_to >= time_start.
  std::uint64_t time_start = 0;
  std::uint64_t time_end = 0;
  // False: the edges leaving the node; true: the edges arriving at it.
  bool reverse = false;
  // Only edges of this type (compared by type id); every type when absent.
  std::optional<std::string> edge_type;
  // Read at this sequence: a snapshot the caller registered (DB::get_snapshot), so that no
  // compaction folds away what it sees. Absent: the database's current sequence.
  std::optional<std::uint64_t> read_sequence;
  // 0: no limit. Otherwise the query fails with InvalidArgument once the edges it returns
  // would take more than this many bytes (kEdgeOutputBytes each, plus their properties).
  std::uint64_t max_bytes = 0;
};

// What one returned edge counts for, besides its properties, against EdgeQuery::max_bytes.
inline constexpr std::uint64_t kEdgeOutputBytes = sizeof(EdgeOutput) + 16;

class GraphEngine {
 public:
  // The largest m_max0 the graph flush settings can record (a 16-bit field).
  static constexpr std::uint64_t kMaxNeighborsLimit = 0xFFFF;

  // Creates the graph's six column families and registers them as one graph group with its
  // flush settings (dim, metric and edge segment duration from `config`; without one, dim 0
  // and metric L2). max_neighbors is the adj merge operator's limit; callers pass m_max0.
  // InvalidArgument when max_neighbors, or the config's m_max0, exceeds kMaxNeighborsLimit
  // (nothing is created). ColumnFamilyExists for the adj family when the graph exists
  // (nothing is registered); any other failure is returned as it is, after the families
  // created before it are dropped again, so that a later creation of the name is not refused
  // for their sake.
  static Result<GraphCfIds> create_graph_cfs_with_config(db::DB& db, std::string_view name,
                                                         std::uint64_t max_neighbors,
                                                         const std::optional<GraphEngineConfig>& config);
  // The six families of an existing graph in a reopened database, registered again as the
  // graph's group with its flush settings (the registrations do not outlive a database).
  // UnknownColumnFamily (the family's name) when one is missing; InvalidArgument as create.
  static Result<GraphCfIds> open_graph_cfs(db::DBImpl& db, std::string_view name, std::uint64_t max_neighbors,
                                           const std::optional<GraphEngineConfig>& config);
  // Drops the graph families of `name` (of type Graph, named as create names them) that exist:
  // the leftovers of a creation that was never completed. The first failed drop is returned.
  static Status drop_graph_cfs(db::DBImpl& db, std::string_view name);
  // The merge operator a database open must give the graph's adj family (keyed by the
  // family's name), as create_graph_cfs_with_config gives it: none for an SPFresh graph.
  static version::MergeOperatorMap merge_operators(std::string_view name, std::uint64_t max_neighbors,
                                                   const std::optional<GraphEngineConfig>& config);

  // An engine with a new, empty backend: SPFresh when config.use_spfresh is 1, else disk HNSW.
  GraphEngine(GraphEngineConfig config, GraphCfIds cf_ids);
  ~GraphEngine();
  GraphEngine(const GraphEngine&) = delete;
  GraphEngine& operator=(const GraphEngine&) = delete;

  // Fills the backend from the vectors the vec family holds (with their adj values), as they
  // were when the graph was last written: for an engine built over a reopened database.
  // A record the backend cannot have written (a key that is not 8 bytes, or a value that is
  // not dim floats: a plain key-value write into the family) is skipped with a warning. Fails
  // only when the families cannot be read.
  Status restore_backend(db::DBImpl& db) const;

  // The batch that writes a node: its properties into the node family and, with a vector, the
  // backend's writes for it (adj puts, adj merges, vec puts, sq puts, in that order). The
  // backend indexes the vector now, before the batch is written. Fails with the backend's
  // error ("vector dimension mismatch"), and then nothing is indexed.
  vector::TextResult<wal::WriteBatch> add_node(std::uint64_t node_id, std::string_view properties,
                                               std::optional<std::vector<float>> vector) const;
  // The batch that writes an edge: the forward entry, then the reverse entry. An edge with the
  // same source, type id, destination and valid_from replaces the earlier one.
  wal::WriteBatch add_edge(const GraphEdge& edge) const;
  // The batch that deletes the edge identified by these four, both entries.
  wal::WriteBatch remove_edge(std::uint64_t src, std::string_view edge_type, std::uint64_t dst,
                              std::uint64_t valid_from) const;

  // The node's edges that match the query, in key order: by type id, then the other node,
  // then newest valid_from first. Reads the newest version of each edge at the read sequence;
  // deleted edges are not returned. A reverse entry reports the valid_to and properties of
  // its forward entry, and one whose forward entry is gone is not returned. An unknown
  // family gives an empty list; a table that cannot be read gives its error.
  Result<std::vector<EdgeOutput>> query_edges(db::DBImpl& db, const EdgeQuery& query) const;
  // The node's properties at the read sequence (absent: now); none for a node never written.
  Result<std::optional<std::string>> get_node(db::DBImpl& db, std::uint64_t node_id,
                                              std::optional<std::uint64_t> read_sequence = std::nullopt) const;

  const std::string& name() const { return name_; }
  const GraphEngineConfig& config() const { return config_; }
  const GraphCfIds& cf_ids() const { return cf_ids_; }
  GraphVectorBackend& backend() const { return *backend_; }

 private:
  std::string name_;
  GraphEngineConfig config_;
  std::unique_ptr<GraphVectorBackend> backend_;
  GraphCfIds cf_ids_;
};

}  // namespace zududor::engine::graph
