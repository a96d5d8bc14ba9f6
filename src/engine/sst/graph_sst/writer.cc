/*
 * Collects pages, blocks and pending index entries in memory, then lays them out as consecutive
 * zones with a footer at the end. Until then an index entry names its blocks by ordinal, because a
 * block's file offset depends on the size of all zones before it. Edge and property blocks look up
 * their node's index entry when added, so the hot entry must already be there; otherwise the block
 * is stored but no entry records it.
 */
#include "engine/sst/graph_sst/writer.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace zududor::engine::sst::graph_sst {

GraphSstWriter::GraphSstWriter(const GraphFlushConfig& config, std::uint64_t expected_nodes)
    : config_(config), vector_pages_(config.dim), bloom_(expected_nodes) {}

Status GraphSstWriter::add_hot_entry(const HotEntry& entry) {
  if (index_.size() >= kMaxNodeIndexEntries) {
    return fail(DBError::invalid_argument("graph SST node index is full"));
  }
  // Comes before the filter and the index are touched, so a refused entry leaves no trace in
  // either.
  ZUDUDOR_ASSIGN_OR_RETURN(const std::uint32_t page, hot_pages_.add(entry));
  bloom_.add(entry.node_id);
  // Taken before the push, the size is the slot the new entry will fill. A repeated id overwrites
  // the position, so later blocks attach to its newest entry.
  index_position_[entry.node_id] = index_.size();
  index_.push_back({.node_id = entry.node_id, .hot_page = page, .edge_ordinal = 0, .props_ordinal = 0});
  return {};
}

Status GraphSstWriter::add_vector_entry(std::uint64_t node_id, std::span<const float> vector) {
  return vector_pages_.add(node_id, vector);
}

// The pointer leads into a vector and holds only until the next hot entry is added; it is null for
// an id without one.
GraphSstWriter::PendingIndexEntry* GraphSstWriter::index_entry_of(std::uint64_t node_id) {
  const auto it = index_position_.find(node_id);
  return it == index_position_.end() ? nullptr : &index_[it->second];
}

Status GraphSstWriter::add_edge_block(NodeEdgeBlock block) {
  // Both checks precede the counters, so a refused block does not alter the totals.
  ZUDUDOR_TRY(block.check_encodable());
  // Counts every block, though blocks without segments take no time index entry. The bound also
  // keeps ordinals within the 32 bits they are cast to during assembly.
  if (edge_blocks_.size() >= kMaxTimeIndexEntries) {
    return fail(DBError::invalid_argument("graph SST time index is full"));
  }
  edge_count_ += block.edge_count();
  for (const TimeSegment& segment : block.segments) {
    smallest_segment_start_ = std::min(smallest_segment_start_, segment.start);
  }
  // The size before the push is the new block's ordinal. This must run before the block is moved
  // away.
  if (PendingIndexEntry* entry = index_entry_of(block.node_id)) entry->edge_ordinal = edge_blocks_.size();
  edge_blocks_.push_back(std::move(block));
  return {};
}

Status GraphSstWriter::add_props_block(NodePropsBlock block) {
  if (block.properties.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(DBError::invalid_argument(
        fmt::format("node {} has {} property bytes, more than a block holds", block.node_id, block.properties.size())));
  }
  if (PendingIndexEntry* entry = index_entry_of(block.node_id)) entry->props_ordinal = props_blocks_.size();
  props_blocks_.push_back(std::move(block));
  return {};
}

std::vector<std::string> GraphSstWriter::assemble() {
  GraphSstFooter footer;
  std::vector<std::string> parts;
  std::uint64_t position = 0;
  // The order of calls fixes the file layout, each zone starting where the last one ended: with
  // 4096 hot bytes and 8192 warm bytes, the edge zone starts at 12288.
  const auto add_zone = [&](Zone zone, std::string bytes) {
    footer.zones[static_cast<std::size_t>(zone)] = {.offset = position, .size = bytes.size()};
    position += bytes.size();
    parts.push_back(std::move(bytes));
  };

  add_zone(Zone::Hot, hot_pages_.finish());
  std::string warm = vector_pages_.finish();
  // Must be read before the string is moved into its zone.
  const bool has_vector_pages = !warm.empty();
  add_zone(Zone::Warm, std::move(warm));

  std::vector<std::uint64_t> edge_offsets;
  std::vector<TimeIndexEntry> time_index;
  std::string edge_zone;
  for (const NodeEdgeBlock& block : edge_blocks_) {
    const auto ordinal = static_cast<std::uint32_t>(edge_offsets.size());
    // Until the zone is added, position still marks its start, so the sum is an absolute offset.
    // With a start of 12288 and a first block of 100 bytes, the second block is at 12388.
    edge_offsets.push_back(position + edge_zone.size());
    if (!block.segments.empty()) {
      // The extreme initial values give way to the first segment; segments 10 to 20 and 20 to 30
      // yield 10 and 30.
      TimeIndexEntry entry{.block_ordinal = ordinal, .smallest_start = UINT64_MAX, .largest_end = 0};
      for (const TimeSegment& segment : block.segments) {
        entry.smallest_start = std::min(entry.smallest_start, segment.start);
        entry.largest_end = std::max(entry.largest_end, segment.end);
      }
      time_index.push_back(entry);
    }
    edge_zone.append(block.encode());
  }
  add_zone(Zone::Edge, std::move(edge_zone));

  std::vector<std::uint64_t> props_offsets;
  std::string cold_zone;
  for (const NodePropsBlock& block : props_blocks_) {
    // Relies on the edge zone having been added, so that position is where this zone begins.
    props_offsets.push_back(position + cold_zone.size());
    cold_zone.append(block.encode());
  }
  add_zone(Zone::Cold, std::move(cold_zone));

  // Ordinals become offsets; an entry without a block of its own keeps ordinal 0, which
  // names the zone's first block.
  const auto offset_of = [](const std::vector<std::uint64_t>& offsets, std::uint64_t ordinal) {
    // Stored ordinals always name an added block or are 0, so the fallback applies when the zone
    // has no blocks at all.
    return ordinal < offsets.size() ? offsets[ordinal] : 0;
  };
  std::vector<NodeIndexEntry> node_index;
  node_index.reserve(index_.size());
  for (const PendingIndexEntry& entry : index_) {
    node_index.push_back({.node_id = entry.node_id,
                          .hot_page = entry.hot_page,
                          .edge_block_offset = offset_of(edge_offsets, entry.edge_ordinal),
                          .props_block_offset = offset_of(props_offsets, entry.props_ordinal)});
  }
  // Entries with equal ids keep the order in which they were added.
  std::stable_sort(node_index.begin(), node_index.end(),
                   [](const NodeIndexEntry& a, const NodeIndexEntry& b) { return a.node_id < b.node_id; });
  std::string index_zone;
  encode_node_index(node_index, index_zone);
  encode_time_index(time_index, index_zone);
  bloom_.encode_section(index_zone);
  add_zone(Zone::Index, std::move(index_zone));

  footer.node_count = index_.size();
  footer.edge_count = edge_count_;
  footer.dim = config_.dim;
  footer.m_max0 = config_.m_max0;
  footer.metric = config_.metric;
  footer.flags = static_cast<std::uint8_t>((has_vector_pages ? kFlagHasVectorPages : 0) |
                                           (config_.has_sq_codes ? kFlagHasSqCodes : 0) |
                                           (edge_blocks_.empty() ? 0 : kFlagHasEdgeBlocks) |
                                           (props_blocks_.empty() ? 0 : kFlagHasPropsBlocks));
  // The initial maximum means no segment lowered it, and is written as 0.
  footer.smallest_segment_start = smallest_segment_start_ == UINT64_MAX ? 0 : smallest_segment_start_;
  // The footer comes last because it holds the offsets and sizes of all zones, the index included.
  parts.push_back(footer.encode());
  return parts;
}

}  // namespace zududor::engine::sst::graph_sst
