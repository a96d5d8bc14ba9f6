// The graph flush: turns the key-value contents of a frozen graph group into one graph SST.
//
// The pairs of each role are read into one record per node (roles in the order adj, vec, sq,
// node, edge; erev is not read; within a role a later pair replaces an earlier one, except
// for edges, which accumulate):
//   adj   key: node id (u64 BE)  value: neighbour list (decode_neighbor_list)
//   vec   key: node id           value: the first min(dim, length / 4) floats
//   sq    key: node id           value: the scalar-quantised code
//   node  key: node id           value: the property bytes
//   edge  key: edge key (source, edge type, destination, ~valid_from; keys under 22 bytes
//         are skipped, keys under 28 bytes have valid_from 0)
//         value: u64 LE valid_to (0 when shorter), then the edge's property bytes
// A node id is the key's first 8 bytes big-endian, 0 for a shorter key. Malformed keys and
// values never fail the flush; they are read as far as they go.
//
// Every node with a record gets a hot entry (its neighbours, and with has_sq_codes its code
// or dim zero bytes); nodes with a vector, edges or properties also get a vector entry, an
// edge block (segmented by edge_segment_duration) or a property block. A node that appears
// only as an edge destination gets nothing.
#pragma once

#include "engine/sst/graph_sst/format.h"
#include "engine/sst/graph_sst/role_map.h"
#include "engine/sst/graph_sst/writer.h"
#include "error/db_error.h"

namespace zududor::engine::sst::graph_sst {

// The writer holding the graph SST of `roles`, ready to finish. Fails with the writer's
// refusals (for example "adj_count overflow: {} > 255").
Result<GraphSstWriter> build_graph_sst(const GraphFlushConfig& config, const GraphRoleMap& roles);

// Writes the graph SST of `roles` to `sink`, which the caller then flushes and syncs. Fails
// with the writer's refusals or the sink's Io error.
template <GraphSstSink Sink>
Status flush_graph_memtables(Sink& sink, const GraphFlushConfig& config, const GraphRoleMap& roles) {
  ZUDUDOR_ASSIGN_OR_RETURN(GraphSstWriter writer, build_graph_sst(config, roles));
  return writer.finish(sink);
}

}  // namespace zududor::engine::sst::graph_sst
