// Names and keys shared by everything that stores a graph in a database.
//
// A graph keeps its data in six column families, one per role, named "g:<graph>:<role>". The
// role of a column family is stored with it (as its code) when the version set creates it.
// Edge keys are fixed-width and big-endian so that they sort by source, edge type,
// destination and then newest timestamp first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::engine::sst::graph_sst {

// Role codes, as stored in column-family records. Keys and values per role:
//   Adj  node id u64 BE -> u32 LE neighbour count, then u64 LE neighbour ids
//   Vec  node id u64 BE -> the vector as f32 LE
//   Sq   node id u64 BE -> the scalar-quantised code, one byte per dimension
//   Edge edge key       -> u64 LE valid_to, then the edge's property bytes
//   Erev reverse edge key (source and destination exchanged) -> empty
//   Node node id u64 BE -> the node's property bytes
// None stands for "no graph role": every column family that is not of type Graph, or whose
// name does not parse.
enum class GraphRole : std::uint8_t { Adj = 0, Vec = 1, Sq = 2, Edge = 3, Erev = 4, Node = 5, None = 6 };

// The role's text in a column-family name ("adj", "vec", ...); empty for None.
std::string_view graph_role_text(GraphRole role);

struct GraphCfName {
  std::string graph;
  GraphRole role = GraphRole::None;

  friend bool operator==(const GraphCfName&, const GraphCfName&) = default;
};

// "g:<graph>:<role>" split at the last ':', so a graph name may itself contain ':'. Nothing
// when the name does not start with "g:", the graph name is empty, or the role text is not
// one of the six (matched exactly, case-sensitively).
std::optional<GraphCfName> parse_graph_cf_name(std::string_view name);

// The column-family name of a graph's role; the inverse of parse_graph_cf_name.
std::string graph_cf_name(std::string_view graph, GraphRole role);

constexpr std::size_t kEdgeKeySize = 28;

// source u64 BE | edge type widened to u32 BE | destination u64 BE | ~timestamp u64 BE.
std::string encode_edge_key(std::uint64_t source, std::uint16_t edge_type, std::uint64_t destination,
                            std::uint64_t timestamp);

}  // namespace zududor::engine::sst::graph_sst
