// The posting lists of the SPFresh indexes (in-memory and LSM) and the mechanisms both share:
// assignment to the nearest centroid, scoring the codes of probed lists, picking the re-ranking
// pool, compaction and the two-way split of an oversized list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/pq.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

// One entry as it is saved: the vector id and the PQ code of its residual.
struct PostingEntry {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> code;
};

// The entries of one centroid, in append order, stored column-wise so that a scan reads codes
// back to back: entry i is ids[i], the code at codes[i·code_size ..], norms[i] (the Euclidean
// norm of the raw vector, for Cosine scoring) and deleted[i] (1 when marked deleted).
// live_count + deleted_count == size() after every operation.
struct PostingList {
  std::size_t code_size = 0;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint8_t> codes;
  std::vector<float> norms;
  std::vector<std::uint8_t> deleted;
  std::uint64_t live_count = 0;
  std::uint64_t deleted_count = 0;

  explicit PostingList(std::size_t code_size_in = 0) : code_size(code_size_in) {}

  std::size_t size() const { return ids.size(); }
  std::span<const std::uint8_t> code(std::size_t i) const { return {codes.data() + i * code_size, code_size}; }
  // Adds a live entry at the end. `code` must hold code_size bytes.
  void append(std::uint64_t id, std::span<const std::uint8_t> code, float norm);
  // Marks the first live entry of `id` deleted; false when there is none.
  bool mark_deleted(std::uint64_t id);
  // Drops the entries marked deleted, keeping the order of the others.
  void compact();
  // The live entries, in order.
  std::vector<std::uint64_t> live_ids() const;
};

// Whether a list with `deleted` of `entries` marked deleted is due for compaction at `ratio`:
// deleted / entries (0 for an empty list) as a float is at least the ratio. NaN never is.
bool compaction_due(std::uint64_t deleted, std::uint64_t entries, float ratio);

// The split threshold in force: `configured` unless 0; otherwise 32 without lists, and
// max(32, 4 · (count / lists)) with them.
std::uint64_t effective_split_threshold(std::uint64_t configured, std::uint64_t count, std::uint64_t lists);

// |v| over all of v's components.
float vector_norm(std::span<const float> v);

// Row `row` of a flat centroid list.
inline const float* centroid_row(std::span<const float> centroids, std::size_t dim, std::size_t row) {
  return centroids.data() + row * dim;
}
// out = v - row, over dim components.
void residual_to(const float* v, const float* row, std::size_t dim, float* out);

// An approximate candidate of a search.
struct Candidate {
  float distance;
  std::uint64_t id;
};

// Scores the live entries of the probed lists into `out`. L2: a table of the query's residual
// to each probed centroid against the residual codes (squared L2). Cosine and InnerProduct: one
// dot table of the whole query, completed per list by the centroid's share q·c, so that q·x is
// scored and not the dot of two residuals; Cosine divides by |q|·|x|.
void score_postings(const ProductQuantizer& pq, DistanceMetric metric, std::span<const float> query,
                    std::span<const float> centroids, std::size_t dim, std::span<const PostingList> postings,
                    std::span<const std::size_t> probed, std::vector<Candidate>& out);

// The ids of the first `want` distinct candidates in (distance, id) order, NaN distances last.
// Reorders `candidates`.
std::vector<std::uint64_t> best_candidates(std::vector<Candidate>& candidates, std::size_t want);

// A list cut in two: the centroids of both halves and, per row, whether it goes to the second.
struct TwoWaySplit {
  std::vector<float> first;
  std::vector<float> second;
  std::vector<std::uint8_t> to_second;
};

// Splits rows (at least 2, each of dim floats) with 2-means: a row goes to the second half when
// it is strictly nearer the second centroid. When one half would stay empty (all rows equal, or
// 2-means not separating them), the rows are cut by count instead (the first ceil(n/2) and the
// rest, each half's centroid its mean), so that neither half is ever empty.
TwoWaySplit split_two_ways(std::span<const std::span<const float>> rows, std::size_t dim, std::size_t max_iter);

}  // namespace zududor::engine::vector
