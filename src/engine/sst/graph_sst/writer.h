// GraphSstWriter: assembles one graph SST in memory and writes it out in one pass.
//
// Records are added per zone in ascending node-id order: one hot entry per node (first, so
// that the node's other records find its index entry), then vector entries, edge blocks and
// property blocks. finish() lays the zones out, fills in the node index (hot page, absolute
// offsets of the node's edge and property blocks), the time index, the Bloom filter and the
// footer, and appends the file to the sink. Nothing reaches the sink before finish(); the
// caller flushes and syncs it afterwards.
//
// A node without an edge block points at the first edge block of the file (0 when there is
// none), likewise for property blocks; a reader tells the cases apart by the node id at the
// start of the block.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/sst/graph_sst/cold_zone.h"
#include "engine/sst/graph_sst/edge_zone.h"
#include "engine/sst/graph_sst/format.h"
#include "engine/sst/graph_sst/hot_zone.h"
#include "engine/sst/graph_sst/index.h"
#include "engine/sst/graph_sst/warm_zone.h"
#include "error/db_error.h"

namespace zududor::engine::sst::graph_sst {

// Where a finished graph SST goes: append() takes the file's bytes in order and reports
// failures as Io (BufferedFileWriter is one).
template <class Sink>
concept GraphSstSink = requires(Sink& sink, std::string_view bytes) {
  { sink.append(bytes) } -> std::same_as<Status>;
};

class GraphSstWriter {
 public:
  // Takes dim, m_max0, metric and has_sq_codes from `config`; `expected_nodes` sizes the
  // Bloom filter.
  GraphSstWriter(const GraphFlushConfig& config, std::uint64_t expected_nodes);

  // Adds one node. InvalidArgument "adj_count overflow: {} > 255" for more than 255
  // neighbours; InvalidArgument for an entry larger than a page.
  Status add_hot_entry(const HotEntry& entry);
  // InvalidArgument for more floats than dim, or a dim whose entries exceed a page.
  Status add_vector_entry(std::uint64_t node_id, std::span<const float> vector);
  // InvalidArgument when a count or length of the block does not fit its field. A block
  // whose node has no hot entry is still written.
  Status add_edge_block(NodeEdgeBlock block);
  // InvalidArgument for 2^32 bytes of properties or more.
  Status add_props_block(NodePropsBlock block);

  // Appends the whole file to `sink`; the sink's error ends it. Call once.
  template <GraphSstSink Sink>
  Status finish(Sink& sink) {
    for (const std::string& part : assemble()) ZUDUDOR_TRY(sink.append(part));
    return {};
  }

 private:
  // A node-index entry while records are added: blocks by ordinal until finish().
  struct PendingIndexEntry {
    std::uint64_t node_id = 0;
    std::uint32_t hot_page = 0;
    std::uint64_t edge_ordinal = 0;
    std::uint64_t props_ordinal = 0;
  };

  // The file's parts in order: hot, warm, edge, cold and index zones, then the footer.
  std::vector<std::string> assemble();
  PendingIndexEntry* index_entry_of(std::uint64_t node_id);

  GraphFlushConfig config_;
  HotPageBuilder hot_pages_;
  VectorPageBuilder vector_pages_;
  std::vector<NodeEdgeBlock> edge_blocks_;
  std::vector<NodePropsBlock> props_blocks_;
  std::vector<PendingIndexEntry> index_;
  std::unordered_map<std::uint64_t, std::size_t> index_position_;  // node id -> latest entry
  BloomFilter bloom_;
  std::uint64_t edge_count_ = 0;
  std::uint64_t smallest_segment_start_ = UINT64_MAX;
};

}  // namespace zududor::engine::sst::graph_sst
