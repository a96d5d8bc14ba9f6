/*
 * Turns neighbour lists and edits into bytes and back, and folds a run of edits into a stored
 * list. full_merge decodes the existing list, collects the edits newest first, replays them
 * backwards into one state per id, then rebuilds the list from those states and encodes it.
 * partial_merge just joins two operands, so an add and a remove of one id do not cancel out until
 * full_merge replays them.
 */
#include "engine/graph/edge_merge.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "util/coding.h"

namespace zududor::engine::graph {

std::string encode_neighbor_list(std::span<const std::uint64_t> ids) {
  std::string out;
  out.reserve(4 + 8 * ids.size());
  coding::put_fixed32(out, static_cast<std::uint32_t>(ids.size()));
  for (const std::uint64_t id : ids) coding::put_fixed64(out, id);
  return out;
}

std::vector<std::uint64_t> decode_neighbor_list(std::string_view value) {
  if (value.size() < 4) return {};
  // The stored count is capped by the bytes present, so neither the reserve nor the reads go past
  // the value: 20 bytes with a count of 5 give min(5, 16 / 8) = 2 ids.
  const std::uint64_t count = std::min<std::uint64_t>(coding::decode_fixed32(value.data()), (value.size() - 4) / 8);
  std::vector<std::uint64_t> ids;
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(coding::decode_fixed64(value.data() + 4 + 8 * i));
  return ids;
}

std::string encode_neighbor_edit(NeighborEditKind kind, std::uint64_t id) {
  std::string out(1, static_cast<char>(kind));
  coding::put_fixed64(out, id);
  return out;
}

std::optional<std::string> EdgeMergeOperator::full_merge(std::string_view, std::optional<std::string_view> existing,
                                                         std::span<const std::string_view> operands) const {
  const std::vector<std::uint64_t> base = existing ? decode_neighbor_list(*existing) : std::vector<std::uint64_t>{};

  struct Edit {
    NeighborEditKind kind;
    std::uint64_t id;
  };
  std::vector<Edit> edits;  // newest first
  for (const std::string_view operand : operands) {
    for (std::size_t at = 0; at + kNeighborEditSize <= operand.size(); at += kNeighborEditSize) {
      const auto tag = static_cast<std::uint8_t>(operand[at]);
      if (tag != static_cast<std::uint8_t>(NeighborEditKind::Add) &&
          tag != static_cast<std::uint8_t>(NeighborEditKind::Remove)) {
        continue;
      }
      edits.push_back({static_cast<NeighborEditKind>(tag), coding::decode_fixed64(operand.data() + at + 1)});
    }
  }

  // Replays the edits oldest first. An id keeps its place in `base` until it is removed; an
  // add of an id the list does not hold appends it, ordered by when that happened.
  struct IdState {
    bool present = false;
    bool in_place = false;  // still at its position in `base`
    std::uint64_t appended_at = 0;
  };
  std::unordered_map<std::uint64_t, IdState> states;
  states.reserve(base.size() + edits.size());
  for (const std::uint64_t id : base) states[id] = {.present = true, .in_place = true, .appended_at = 0};
  std::uint64_t clock = 0;
  // With base [5, 7] and, oldest first, remove 5, add 9, add 5: 5 loses its place, 9 gets
  // appended_at 1 and 5 gets 2, so the result is [7, 9, 5]. An add of an id already present
  // changes nothing.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    IdState& state = states[it->id];
    if (it->kind == NeighborEditKind::Remove) {
      state.present = false;
      state.in_place = false;
    } else if (!state.present) {
      state.present = true;
      state.appended_at = ++clock;
    }
  }

  std::vector<std::uint64_t> merged;
  for (const std::uint64_t id : base) {
    if (states[id].in_place) merged.push_back(id);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> appended;  // (appended_at, id)
  for (const auto& [id, state] : states) {
    if (state.present && !state.in_place) appended.emplace_back(state.appended_at, id);
  }
  // The map yields ids in no fixed order; the sort restores the order of the adds. The clock gives
  // each append its own value, so no two tie.
  std::sort(appended.begin(), appended.end());
  for (const auto& [at, id] : appended) merged.push_back(id);
  // Cutting after the replay lets a removal make room for an add. With a limit of 2, [7, 9, 5]
  // becomes [7, 9].
  if (merged.size() > max_neighbors_) merged.resize(max_neighbors_);
  return encode_neighbor_list(merged);
}

std::optional<std::string> EdgeMergeOperator::partial_merge(std::string_view, std::string_view left,
                                                            std::string_view right) const {
  std::string combined;
  combined.reserve(left.size() + right.size());
  combined.append(left);
  combined.append(right);
  return combined;
}

}  // namespace zududor::engine::graph
