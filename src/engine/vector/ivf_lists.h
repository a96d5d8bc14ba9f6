// The inverted-file state shared by IvfPqIndex and IvfSqIndex: coarse centroids, one list of
// (code, id, norm) entries per centroid row, the id -> list map and the raw vectors. The owning
// index guards it with its lock and supplies the quantizer; this file holds the list
// bookkeeping, the full rebuild that every training performs and the scoring of codes under the
// dot-product metrics.
//
// Invariants kept by these operations: an id sits in at most one list and at most once in it,
// and, while trained with a quantizer, every raw vector's id sits in exactly one list.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/types.h"
#include "engine/vector/utils.h"

namespace zududor::engine::vector {

// Entries of one inverted list in append order: entry i is ids[i] with the code at
// codes[i·code_size ..] and norms[i], the Euclidean norm of its raw vector (Cosine scoring
// divides by it; a code of a residual says little about the vector's own length).
struct InvertedList {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint8_t> codes;
  std::vector<float> norms;

  void push(std::uint64_t id, std::span<const std::uint8_t> code, float norm) {
    ids.push_back(id);
    codes.insert(codes.end(), code.begin(), code.end());
    norms.push_back(norm);
  }
};

// |v|, over all of v's components.
inline float euclidean_norm(std::span<const float> v) { return std::sqrt(dot_product(v.data(), v.data(), v.size())); }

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
  const float* centroid(std::size_t dim, std::size_t list) const { return centroids.data() + list * dim; }
  // v - centroid row `list`, over dim components.
  void residual(std::size_t dim, const float* v, std::size_t list, float* out) const {
    const float* c = centroid(dim, list);
    for (std::size_t j = 0; j < dim; ++j) out[j] = v[j] - c[j];
  }
  // The lists a trained search scans: the `probes` lists whose centroids lie nearest the query,
  // nearest first. Every list is a candidate, also when centroids pushed from outside outnumber
  // the index's nlist: inserts and trainings file vectors among all rows, so a search that left
  // rows out would never find the vectors filed there.
  std::vector<std::size_t> lists_to_probe(std::span<const float> query, std::size_t dim, std::size_t probes) const {
    return find_nearest_centroids_topk(centroids, query, lists.size(), dim, std::min(probes, lists.size()));
  }
  // Coarse centroids for the stored vectors: k-means of up to nlist rows (row-major).
  std::vector<float> train_centroids(std::size_t nlist, std::size_t dim, std::size_t max_iter) const;
  // The k nearest stored vectors by exact distance, nearest first: the search of an untrained index.
  std::vector<Neighbor> exact_nearest(std::span<const float> query, DistanceMetric metric, std::uint64_t k) const;
  // Forgets the id's list entry, if any.
  void unlink(std::uint64_t id, std::size_t code_size);
  // Files `vector`, already encoded as `code` (of its residual to row `list`), under `id`.
  void append(std::size_t list, std::uint64_t id, std::span<const std::uint8_t> code, std::span<const float> vector);
};

// Approximate distances of list entries under Cosine and InnerProduct. A code holds the residual
// r = x − c of its vector x to the list's centroid c, so q·x = q·c + q·r. A scan sums q·r̂ from
// the code, through a dot table of the whole query that serves every list; this adds the
// centroid's share q·c, one dot product per probed list. (Scoring the query's own residual q − c
// against the code would give (q − c)·r = q·x − q·c − c·r, off by terms that differ from list to
// list and from entry to entry.)
class DotScorer {
 public:
  DotScorer(DistanceMetric metric, std::span<const float> query)
      : cosine_(metric == DistanceMetric::Cosine), query_(query), query_norm_(euclidean_norm(query)) {}

  // Makes `list` of `state` the list whose entries are scored next.
  void enter_list(const IvfState& state, std::size_t list) { enter_centroid(state.centroid(query_.size(), list)); }
  // The same for a list whose centroid is `centroid` (len(query) floats).
  void enter_centroid(const float* centroid) {
    centroid_share_ = dot_product(query_.data(), centroid, query_.size());
  }
  // The distance of an entry whose code gives q·r̂ = `code_dot` and whose vector has norm
  // `norm`: −q·x̂ under InnerProduct; under Cosine 1 − q·x̂ / (|q|·norm), or exactly 1 when that
  // denominator is below the cosine floor, as the exact distance has it.
  float operator()(float code_dot, float norm) const {
    const float dot = centroid_share_ + code_dot;
    if (!cosine_) return -dot;
    const float denom = query_norm_ * norm;
    return denom < kCosineFloor ? 1.0f : 1.0f - dot / denom;
  }

 private:
  bool cosine_;
  std::span<const float> query_;
  float query_norm_;
  float centroid_share_ = 0.0f;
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
  std::vector<float> norms;
  ids.reserve(state.vectors.size());
  assigned.reserve(state.vectors.size());
  residuals.reserve(state.vectors.size());
  norms.reserve(state.vectors.size());
  for (const auto& [id, v] : state.vectors) {
    const std::size_t j = nearest_centroid(centroids, rows, dim, v.data());
    std::vector<float> r(dim);
    const float* c = centroids.data() + j * dim;
    for (std::size_t d = 0; d < dim; ++d) r[d] = v[d] - c[d];
    ids.push_back(id);
    assigned.push_back(j);
    residuals.push_back(std::move(r));
    norms.push_back(euclidean_norm(v));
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
    lists[assigned[i]].push(ids[i], encode(*fresh, residuals[i]), norms[i]);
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
