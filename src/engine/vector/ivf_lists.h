// The inverted-file state shared by IvfPqIndex and IvfSqIndex: coarse centroids, one list of
// (code, id) entries per centroid row, the id -> list map and the raw vectors. The owning index
// guards it with its lock and supplies the quantizer; this file holds the list bookkeeping and
// the full rebuild that every training performs.
//
// Invariants kept by these operations: an id sits in at most one list and at most once in it,
// and, while trained with a quantizer, every raw vector's id sits in exactly one list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/vector/types.h"
#include "engine/vector/utils.h"

namespace zududor::engine::vector {

// Entries of one inverted list in append order: entry i is ids[i] with the code at
// codes[i·code_size ..].
struct InvertedList {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint8_t> codes;
};

struct IvfState {
  std::vector<float> centroids;  // row-major, dim floats a row
  std::vector<InvertedList> lists;
  std::unordered_map<std::uint64_t, std::size_t> id_to_list;
  RawVectorMap vectors;
  bool trained = false;

  // The list (centroid row) nearest to v by squared L2, among as many rows as there are lists.
  std::size_t nearest_list(std::size_t dim, const float* v) const {
    return nearest_centroid(centroids, lists.size(), dim, v);
  }
  // v - centroid row `list`, over dim components.
  void residual(std::size_t dim, const float* v, std::size_t list, float* out) const {
    const float* c = centroids.data() + list * dim;
    for (std::size_t j = 0; j < dim; ++j) out[j] = v[j] - c[j];
  }
  // Forgets the id's list entry, if any.
  void unlink(std::uint64_t id, std::size_t code_size);
  void append(std::size_t list, std::uint64_t id, std::span<const std::uint8_t> code);
};

// Rebuilds `state` around new coarse centroids (`rows` rows of dim floats; floats past them are
// kept but form no row): every raw vector goes to its nearest row, a quantizer is trained on the
// residuals and every residual is encoded. With no raw vector, no quantizer can be trained: the
// lists are emptied and `quantizer` stays as it was. Nothing changes when training fails.
//   train(residuals) -> TextResult<Q>;  encode(const Q&, residual) -> std::vector<std::uint8_t>.
template <class Q, class Train, class Encode>
TextStatus rebuild_lists(IvfState& state, std::optional<Q>& quantizer, std::size_t dim, std::vector<float> centroids,
                         std::size_t rows, Train&& train, Encode&& encode) {
  std::vector<std::uint64_t> ids;
  std::vector<std::size_t> assigned;
  std::vector<std::vector<float>> residuals;
  ids.reserve(state.vectors.size());
  assigned.reserve(state.vectors.size());
  residuals.reserve(state.vectors.size());
  for (const auto& [id, v] : state.vectors) {
    const std::size_t j = nearest_centroid(centroids, rows, dim, v.data());
    std::vector<float> r(dim);
    const float* c = centroids.data() + j * dim;
    for (std::size_t d = 0; d < dim; ++d) r[d] = v[d] - c[d];
    ids.push_back(id);
    assigned.push_back(j);
    residuals.push_back(std::move(r));
  }
  std::optional<Q> fresh;
  if (!residuals.empty()) {
    auto trained = train(residuals);
    if (!trained) return std::unexpected(trained.error());
    fresh.emplace(std::move(*trained));
  }
  std::vector<InvertedList> lists(rows);
  std::unordered_map<std::uint64_t, std::size_t> id_to_list;
  id_to_list.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::vector<std::uint8_t> code = encode(*fresh, residuals[i]);
    InvertedList& list = lists[assigned[i]];
    list.ids.push_back(ids[i]);
    list.codes.insert(list.codes.end(), code.begin(), code.end());
    id_to_list.emplace(ids[i], assigned[i]);
  }
  state.centroids = std::move(centroids);
  state.lists = std::move(lists);
  state.id_to_list = std::move(id_to_list);
  state.trained = true;
  if (fresh) quantizer = std::move(fresh);
  return {};
}

}  // namespace zududor::engine::vector
