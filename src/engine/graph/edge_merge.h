// Neighbour lists of a graph's adjacency column family and the merge operator that edits
// them.
//
// Neighbour list (the value under an adj key), little-endian: u32 count, then count u64 node
// ids in list order. The order is meaningful: merges keep it, and a cap drops from the end.
//
// Edit operand (a merge operand of an adj key): a run of 9-byte records, each a tag (1 = add
// the id, 2 = remove it; other tags are ignored) and a u64 node id. Writers put one record in
// an operand; partial_merge concatenates operands, so a combined operand holds several.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/version/merge_operator.h"

namespace zududor::engine::graph {

std::string encode_neighbor_list(std::span<const std::uint64_t> ids);
// The ids a value holds: none for a value under 4 bytes, else the first min(count, whole ids
// present). Bytes after the last whole id are ignored.
std::vector<std::uint64_t> decode_neighbor_list(std::string_view value);

enum class NeighborEditKind : std::uint8_t { Add = 1, Remove = 2 };
constexpr std::size_t kNeighborEditSize = 9;
// One 9-byte edit record: an operand by itself.
std::string encode_neighbor_edit(NeighborEditKind kind, std::uint64_t id);

// Folds edit operands into a neighbour list. Operands come newest first, as the database
// passes them, and a combined operand holds its parts newest first (the database calls
// partial_merge with the newer operand on the left); so the records, read in order across the
// operands, run from newest to oldest. The result is the existing list (none: empty) with the
// records applied oldest first: an add appends an id the list does not hold, a remove drops
// every copy of the id. The newest record for an id therefore decides whether the list holds
// it; ids that were never removed keep their place. Finally the list is cut to its first
// max_neighbors ids. Malformed input degrades: a value under 4 bytes is an empty list, a
// partial record at the end of an operand and records with other tags are ignored. Never
// declines.
class EdgeMergeOperator final : public version::MergeOperator {
 public:
  explicit EdgeMergeOperator(std::uint64_t max_neighbors) : max_neighbors_(max_neighbors) {}

  std::optional<std::string> full_merge(std::string_view key, std::optional<std::string_view> existing,
                                        std::span<const std::string_view> operands) const override;
  // `left` followed by `right`.
  std::optional<std::string> partial_merge(std::string_view key, std::string_view left,
                                           std::string_view right) const override;

  std::uint64_t max_neighbors() const { return max_neighbors_; }

 private:
  std::uint64_t max_neighbors_;
};

}  // namespace zududor::engine::graph
