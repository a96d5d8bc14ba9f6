// Edge zone: one block per source node, in ascending node-id order, back to back.
//
// Node edge block:
//   8   u64 node id (the edges' source)
//   4   u32 total number of edges
//   1   u8 number of segments
//   per segment: u64 start, u64 end, u16 number of edges, then the edges
//   per edge:    u64 dst, u16 edge type, u64 valid_from, u64 valid_to,
//                u16 property length, the property bytes
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error/db_error.h"

namespace zududor::engine::sst::graph_sst {

struct Edge {
  std::uint64_t dst = 0;
  std::uint16_t edge_type = 0;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::string properties;

  friend bool operator==(const Edge&, const Edge&) = default;
};

// The edges of one node whose valid_from falls in [start, end].
struct TimeSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<Edge> edges;
};

struct NodeEdgeBlock {
  std::uint64_t node_id = 0;
  std::vector<TimeSegment> segments;

  std::uint64_t edge_count() const;
  // InvalidArgument when a count or length does not fit its field: more than 255 segments,
  // more than 65535 edges in a segment or property bytes on an edge, or more than 2^32 - 1
  // edges in the block.
  Status check_encodable() const;
  // The block's bytes; the block must pass check_encodable().
  std::string encode() const;
};

// Groups one node's edges into time segments of `segment_duration` (d):
// - d = 0: one segment from the smallest to the largest valid_from;
// - d > 0: segment k covers [base + k*d, base + (k+1)*d - 1], base being the smallest
//   valid_from; only segments that receive an edge exist, in ascending order.
// Within a segment, edges are ordered by valid_from, equal values in insertion order.
class NodeEdgeBlockBuilder {
 public:
  NodeEdgeBlockBuilder(std::uint64_t node_id, std::uint64_t segment_duration)
      : node_id_(node_id), segment_duration_(segment_duration) {}

  void add_edge(Edge edge) { edges_.push_back(std::move(edge)); }
  NodeEdgeBlock build() &&;

 private:
  std::uint64_t node_id_;
  std::uint64_t segment_duration_;
  std::vector<Edge> edges_;
};

}  // namespace zududor::engine::sst::graph_sst
