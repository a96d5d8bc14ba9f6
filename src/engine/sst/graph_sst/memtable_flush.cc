/*
 * Gathers the pairs of all read roles into one record per node, then feeds the writer in four
 * passes over the sorted ids: hot entries, vectors, edge blocks, property blocks. The hot pass
 * must come first, because the writer ties edge and property blocks to the index entries that pass
 * creates. The last two passes move data out of the records, so each can run only once. The first
 * refusal ends the build and no writer is returned.
 */
#include "engine/sst/graph_sst/memtable_flush.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/edge_merge.h"
#include "util/coding.h"

namespace zududor::engine::sst::graph_sst {

namespace {

// One node's records, gathered from every role.
struct NodeData {
  std::vector<Edge> edges;
  std::optional<std::vector<std::uint64_t>> neighbors;
  std::optional<std::string> sq_code;
  std::optional<std::vector<float>> vector;
  std::optional<std::string> properties;
};

std::uint64_t node_id_of(std::string_view key) {
  return key.size() >= 8 ? coding::decode_fixed64_be(key.data()) : 0;
}

std::vector<float> decode_vector(std::string_view value, std::uint32_t dim) {
  // Bytes that do not fill a whole float are dropped: 10 bytes with dim 4 give two floats.
  const std::size_t count = std::min<std::size_t>(dim, value.size() / 4);
  std::vector<float> vector(count);
  // Copying bytes avoids any alignment demand on the value, which a float pointer would make.
  if (count > 0) std::memcpy(vector.data(), value.data(), 4 * count);
  return vector;
}

// Exceeds the 20 bytes that the type and destination reads reach, so neither can run past the key.
constexpr std::size_t kMinEdgeKeySize = 22;
// The node id and the neighbour count that every hot entry holds before its code.
constexpr std::size_t kHotEntryHeaderSize = 9;

std::optional<std::pair<std::uint64_t, Edge>> decode_edge(std::string_view key, std::string_view value) {
  if (key.size() < kMinEdgeKeySize) return std::nullopt;
  Edge edge;
  // Each byte goes through an unsigned type first, or one from 0x80 up would sign-extend into the
  // result. Bytes 0x01 0x02 give 258.
  edge.edge_type = static_cast<std::uint16_t>((static_cast<std::uint8_t>(key[10]) << 8) |
                                              static_cast<std::uint8_t>(key[11]));
  edge.dst = coding::decode_fixed64_be(key.data() + 12);
  // The start is stored complemented and big-endian, so of keys with equal prefixes the latest
  // start sorts first; the complement here restores it.
  edge.valid_from = key.size() >= kEdgeKeySize ? ~coding::decode_fixed64_be(key.data() + 20) : 0;
  // An 11-byte value gives the end time and 3 property bytes; under 8 bytes both fields keep their
  // defaults.
  if (value.size() >= 8) {
    edge.valid_to = coding::decode_fixed64(value.data());
    edge.properties.assign(value.substr(8));
  }
  return std::pair{node_id_of(key), std::move(edge)};
}

}  // namespace

Result<GraphSstWriter> build_graph_sst(const GraphFlushConfig& config, const GraphRoleMap& roles) {
  std::unordered_map<std::uint64_t, NodeData> nodes;
  const auto pairs_of = [&roles](GraphRole role) -> const GraphKeyValues* {
    const auto it = roles.find(role);
    return it == roles.end() ? nullptr : &it->second;
  };
  for (const GraphRole role : {GraphRole::Adj, GraphRole::Vec, GraphRole::Sq, GraphRole::Node, GraphRole::Edge}) {
    const GraphKeyValues* pairs = pairs_of(role);
    if (pairs == nullptr) continue;
    for (const auto& [key, value] : *pairs) {
      if (role == GraphRole::Edge) {
        auto edge = decode_edge(key, value);
        if (edge) nodes[edge->first].edges.push_back(std::move(edge->second));
        continue;
      }
      // Creates the record on first sight, whichever role brings it, and later roles fill in the
      // same one.
      NodeData& node = nodes[node_id_of(key)];
      switch (role) {
        case GraphRole::Adj:
          node.neighbors = graph::decode_neighbor_list(value);
          break;
        case GraphRole::Vec:
          node.vector = decode_vector(value, config.dim);
          break;
        case GraphRole::Sq:
          node.sq_code = value;
          break;
        case GraphRole::Node:
          node.properties = value;
          break;
        default:  // edge pairs are read above; erev pairs are not read
          break;
      }
    }
  }

  std::vector<std::uint64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& [id, node] : nodes) ids.push_back(id);
  // The hash map has no useful order; every pass below walks this list so that pages and blocks
  // come out by ascending id.
  std::sort(ids.begin(), ids.end());

  GraphSstWriter writer(config, ids.size());
  for (const std::uint64_t id : ids) {
    const NodeData& node = nodes.at(id);
    // A node without a neighbour record is written with a count of 0.
    HotEntry entry{.neighbors = node.neighbors.value_or(std::vector<std::uint64_t>{}), .sq_code = {}, .node_id = id};
    if (config.has_sq_codes) {
      // The sum is taken in 64 bits, so a dim near 2^32 - 1 cannot wrap past the check.
      if (!node.sq_code && kHotEntryHeaderSize + std::uint64_t{config.dim} > kPageDataSize) {
        // Refused before the stand-in code of dim zero bytes is built: no page could hold the
        // entry, and a graph's dim (set when it is created) may be as large as 2^32 - 1.
        return fail(DBError::invalid_argument(
            fmt::format("hot entry of node {} needs a code of {} bytes, more than a page holds", id, config.dim)));
      }
      // A stored code keeps its own length; just a missing one is replaced by dim zero bytes.
      entry.sq_code = node.sq_code.value_or(std::string(config.dim, '\0'));
    }
    ZUDUDOR_TRY(writer.add_hot_entry(entry));
  }
  for (const std::uint64_t id : ids) {
    const NodeData& node = nodes.at(id);
    if (node.vector) ZUDUDOR_TRY(writer.add_vector_entry(id, *node.vector));
  }
  for (const std::uint64_t id : ids) {
    NodeData& node = nodes.at(id);
    // No empty block is written; the node's index entry then keeps edge ordinal 0.
    if (node.edges.empty()) continue;
    NodeEdgeBlockBuilder builder(id, config.edge_segment_duration);
    for (Edge& edge : node.edges) builder.add_edge(std::move(edge));
    ZUDUDOR_TRY(writer.add_edge_block(std::move(builder).build()));
  }
  for (const std::uint64_t id : ids) {
    NodeData& node = nodes.at(id);
    // The optional still tests true after the move, though its string has been given away.
    if (node.properties) ZUDUDOR_TRY(writer.add_props_block({.node_id = id, .properties = std::move(*node.properties)}));
  }
  return writer;
}

}  // namespace zududor::engine::sst::graph_sst
