/*
 * Turns a node's loose edges into time segments and serialises them. NodeEdgeBlockBuilder collects
 * edges, and build() sorts and groups them into a NodeEdgeBlock; check_encodable() tests the
 * counts against their field widths, and encode() writes the bytes. Callers must run the check
 * before encoding, because build() puts no limit on segments or on edges per segment.
 */
#include "engine/sst/graph_sst/edge_zone.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include <fmt/format.h>

#include "util/coding.h"

namespace zududor::engine::sst::graph_sst {

std::uint64_t NodeEdgeBlock::edge_count() const {
  std::uint64_t count = 0;
  for (const TimeSegment& segment : segments) count += segment.edges.size();
  return count;
}

Status NodeEdgeBlock::check_encodable() const {
  constexpr std::uint64_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();
  if (segments.size() > std::numeric_limits<std::uint8_t>::max()) {
    return fail(DBError::invalid_argument(
        fmt::format("edge block of node {} has {} time segments, more than 255", node_id, segments.size())));
  }
  for (const TimeSegment& segment : segments) {
    if (segment.edges.size() > kMaxU16) {
      return fail(DBError::invalid_argument(fmt::format(
          "time segment of node {} has {} edges, more than 65535", node_id, segment.edges.size())));
    }
    for (const Edge& edge : segment.edges) {
      if (edge.properties.size() > kMaxU16) {
        return fail(DBError::invalid_argument(fmt::format("edge {} -> {} has {} property bytes, more than 65535",
                                                          node_id, edge.dst, edge.properties.size())));
      }
    }
  }
  if (edge_count() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(DBError::invalid_argument(fmt::format("edge block of node {} has too many edges", node_id)));
  }
  return {};
}

std::string NodeEdgeBlock::encode() const {
  // The assert vanishes under NDEBUG, and the casts below would then cut an oversized count: 256
  // segments would be stored as 0.
  assert(check_encodable());
  std::string out;
  coding::put_fixed64(out, node_id);
  coding::put_fixed32(out, static_cast<std::uint32_t>(edge_count()));
  out.push_back(static_cast<char>(segments.size()));
  for (const TimeSegment& segment : segments) {
    coding::put_fixed64(out, segment.start);
    coding::put_fixed64(out, segment.end);
    coding::put_fixed16(out, static_cast<std::uint16_t>(segment.edges.size()));
    for (const Edge& edge : segment.edges) {
      coding::put_fixed64(out, edge.dst);
      coding::put_fixed16(out, edge.edge_type);
      coding::put_fixed64(out, edge.valid_from);
      coding::put_fixed64(out, edge.valid_to);
      coding::put_fixed16(out, static_cast<std::uint16_t>(edge.properties.size()));
      out.append(edge.properties);
    }
  }
  return out;
}

NodeEdgeBlock NodeEdgeBlockBuilder::build() && {
  NodeEdgeBlock block{.node_id = node_id_, .segments = {}};
  // No edges means no segments, and front() below needs at least one edge.
  if (edges_.empty()) return block;
  // Sorting puts the smallest valid_from first, which makes it the base and keeps the subtraction
  // below from wrapping.
  std::stable_sort(edges_.begin(), edges_.end(),
                   [](const Edge& a, const Edge& b) { return a.valid_from < b.valid_from; });
  const std::uint64_t base = edges_.front().valid_from;
  const std::uint64_t d = segment_duration_;
  if (d == 0) {
    // Braced initialisers run left to right, so back() is read before edges_ is moved away.
    block.segments.push_back({.start = base, .end = edges_.back().valid_from, .edges = std::move(edges_)});
    return block;
  }
  // Edges arrive in valid_from order, so segment numbers never decrease: a segment is
  // created when its first edge arrives and segments without edges never exist.
  std::uint64_t current_k = 0;
  for (Edge& edge : edges_) {
    // With base 100 and d 50, valid_from 170 gives k = 1 and the segment [150, 199].
    const std::uint64_t k = (edge.valid_from - base) / d;
    if (block.segments.empty() || k != current_k) {
      block.segments.push_back({.start = base + k * d, .end = base + (k + 1) * d - 1, .edges = {}});
      current_k = k;
    }
    TimeSegment& segment = block.segments.back();
    // Near the top of the u64 range the computed end can wrap to a small value; the maximum brings
    // it back up to the latest edge in the segment.
    segment.end = std::max(segment.end, edge.valid_from);
    segment.edges.push_back(std::move(edge));
  }
  return block;
}

}  // namespace zududor::engine::sst::graph_sst
