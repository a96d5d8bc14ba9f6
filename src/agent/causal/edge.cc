/*
 * Converts edge types and directions to and from text, tests edge versions against times, and
 * builds and parses the stored edge records. The key builders and encode_edge_value produce what
 * decode_forward_edge takes apart, so a change to the layout must be made on both sides.
 */
#include "agent/causal/edge.h"

#include <array>

#include "engine/sst/graph_sst/flush.h"
#include "util/coding.h"

namespace zududor::agent::causal {

namespace {
// The position is the enum value: name_of indexes by it, parse_name casts it back, and
// decode_forward_edge uses the table size as its bound on type codes.
constexpr std::array<std::string_view, 4> kEdgeTypeNames = {"Triggers", "Informs", "Branches", "Merges"};
constexpr std::array<std::string_view, 3> kDirectionTexts = {"forward", "backward", "both"};

template <class E, std::size_t N>
std::optional<E> parse_name(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

// at throws std::out_of_range for a value outside the table.
std::string_view name_of(CausalEdgeType type) { return kEdgeTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<CausalEdgeType> parse_edge_type(std::string_view name) {
  return parse_name<CausalEdgeType>(name, kEdgeTypeNames);
}

std::optional<TraverseDirection> parse_traverse_direction(std::string_view text) {
  return parse_name<TraverseDirection>(text, kDirectionTexts);
}

// The end is exclusive: a version from 10 to 20 is valid at 10 and 19 but not at 20.
bool valid_at(const EdgeRecord& record, std::uint64_t t) {
  return record.valid_from <= t && (record.valid_to == 0 || t < record.valid_to);
}

// Both comparisons are inclusive, so a version closed at 100 still overlaps a window starting at
// 100, although valid_at is false for it at 100.
bool overlaps(const EdgeRecord& record, const TimeWindow& window) {
  return record.valid_from <= window.end && (record.valid_to == 0 || record.valid_to >= window.start);
}

std::string forward_edge_key(std::uint64_t src, CausalEdgeType type, std::uint64_t dst, std::uint64_t valid_from) {
  return engine::sst::graph_sst::encode_edge_key(src, static_cast<std::uint16_t>(type), dst, valid_from);
}

// The destination takes the leading place, so the ends are swapped compared with the forward key.
std::string reverse_edge_key(std::uint64_t src, CausalEdgeType type, std::uint64_t dst, std::uint64_t valid_from) {
  return engine::sst::graph_sst::encode_edge_key(dst, static_cast<std::uint16_t>(type), src, valid_from);
}

std::string encode_edge_value(std::uint64_t valid_to, std::string_view props) {
  std::string value;
  value.reserve(8 + props.size());
  coding::put_fixed64(value, valid_to);
  value.append(props);
  return value;
}

// Reads the source at offset 0, the type at 8 as four bytes, the destination at 12 and valid_from
// at 20, all big-endian. valid_from is held bit-inverted, so larger times give smaller bytes, and
// ~ restores it. The value's valid_to, by contrast, is little-endian.
std::optional<StoredEdge> decode_forward_edge(std::string_view key, std::string_view value) {
  if (key.size() != engine::sst::graph_sst::kEdgeKeySize || value.size() < 8) return std::nullopt;
  const std::uint32_t type_code = coding::decode_fixed32_be(key.data() + 8);
  // Checked before the cast, so a code of 4 or more never becomes an enum value.
  if (type_code >= kEdgeTypeNames.size()) return std::nullopt;
  return StoredEdge{coding::decode_fixed64_be(key.data()), coding::decode_fixed64_be(key.data() + 12),
                    static_cast<CausalEdgeType>(type_code), ~coding::decode_fixed64_be(key.data() + 20),
                    coding::decode_fixed64(value.data()), value.substr(8)};
}

}  // namespace zududor::agent::causal
