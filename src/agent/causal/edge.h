// The edges of the causal graph: their types, the rows the queries return, and the stored
// form of one edge version.
//
// An edge version links a source step to a destination step with a type and is valid from
// `valid_from` until `valid_to` (exclusive; 0 = no end yet). A version is identified by its
// source, type, destination and `valid_from`: adding the same identity again replaces it.
//
// Stored form: every version has two records with the same value, a forward one in the edge
// column family under encode_edge_key(source, type, destination, valid_from) and a reverse
// one in the reverse edge column family under encode_edge_key(destination, type, source,
// valid_from); the value is `valid_to` as 8 bytes little-endian followed by the properties.
// Expiring a version rewrites both records with the new `valid_to`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::agent::causal {

enum class CausalEdgeType : std::uint16_t { Triggers = 0, Informs = 1, Branches = 2, Merges = 3 };

// "Triggers", "Informs", "Branches", "Merges".
std::string_view name_of(CausalEdgeType type);
// The type of exactly one of the four names (case-sensitive).
std::optional<CausalEdgeType> parse_edge_type(std::string_view name);

// Which edges a traversal follows: outgoing, incoming, or outgoing then incoming.
enum class TraverseDirection : std::uint8_t { Forward = 0, Backward = 1, Both = 2 };
// "forward", "backward" or "both" (case-sensitive).
std::optional<TraverseDirection> parse_traverse_direction(std::string_view text);

// One version as seen from one of its ends; `peer` is the step at the other end.
struct EdgeRecord {
  std::uint64_t peer = 0;
  CausalEdgeType edge_type = CausalEdgeType::Triggers;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;  // 0 while the version is open
  std::string props;

  friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

// A row of the plain and point-in-time queries.
struct EdgeRow {
  std::uint64_t peer = 0;
  CausalEdgeType edge_type = CausalEdgeType::Triggers;
  std::string props;

  friend bool operator==(const EdgeRow&, const EdgeRow&) = default;
};

// A row of the window query.
struct EdgeWindowRow {
  std::uint64_t peer = 0;
  CausalEdgeType edge_type = CausalEdgeType::Triggers;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::string props;

  friend bool operator==(const EdgeWindowRow&, const EdgeWindowRow&) = default;
};

// One version of one edge, as the history query returns it.
struct TemporalEdge {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  CausalEdgeType edge_type = CausalEdgeType::Triggers;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::string props;

  friend bool operator==(const TemporalEdge&, const TemporalEdge&) = default;
};

// An inclusive span of time [start, end].
struct TimeWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Valid at t: valid_from <= t, and no end or t < valid_to.
bool valid_at(const EdgeRecord& record, std::uint64_t t);
// Overlaps [start, end]: valid_from <= end, and no end or valid_to >= start.
bool overlaps(const EdgeRecord& record, const TimeWindow& window);

// ---- stored form ----

// The forward and the reverse record key of the version.
std::string forward_edge_key(std::uint64_t src, CausalEdgeType type, std::uint64_t dst, std::uint64_t valid_from);
std::string reverse_edge_key(std::uint64_t src, CausalEdgeType type, std::uint64_t dst, std::uint64_t valid_from);
std::string encode_edge_value(std::uint64_t valid_to, std::string_view props);

// A forward record taken apart.
struct StoredEdge {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  CausalEdgeType edge_type = CausalEdgeType::Triggers;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_to = 0;
  std::string_view props;  // views the value it was parsed from
};
// Nothing unless the key is an edge key with a known type and the value holds valid_to.
std::optional<StoredEdge> decode_forward_edge(std::string_view key, std::string_view value);

}  // namespace zududor::agent::causal
