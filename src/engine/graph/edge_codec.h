// The byte forms of a graph's edges in its edge and erev column families.
//
//   edge  key  source u64 BE | type id u32 BE | destination u64 BE | ~valid_from u64 BE
//         value valid_to u64 LE, then the edge's property bytes
//   erev  key  the same with source and destination exchanged; empty value
//
// (encode_edge_key of the graph SST module builds the key.) An edge type is given as text and
// stored as a 16-bit id: h = h * 31 + byte over its UTF-8 bytes, from 0, kept to 16 bits.
// Different texts may share an id; edges read back report their type as "type_<id>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zududor::engine::graph {

std::uint16_t edge_type_id(std::string_view type);
// "type_<id>" with the id in decimal.
std::string edge_type_text(std::uint16_t id);

// The parts of an edge or erev key. A key shorter than the full 28 bytes decodes with zeros
// for the parts it lacks (type id from 12 bytes on, the other node from 20, valid_from from 28).
struct EdgeKeyParts {
  std::uint64_t node = 0;   // the first 8 bytes: the source of an edge key, the destination of an erev key
  std::uint16_t type = 0;
  std::uint64_t other = 0;  // the node at the other end
  std::uint64_t valid_from = 0;
};
EdgeKeyParts decode_edge_key(std::string_view key);

// A value of 8 bytes or more: valid_to, then the properties; a shorter one: 0 and none.
struct EdgeValueParts {
  std::uint64_t valid_to = 0;
  std::string_view properties;
};
EdgeValueParts decode_edge_value(std::string_view value);
std::string encode_edge_value(std::uint64_t valid_to, std::string_view properties);

}  // namespace zududor::engine::graph
