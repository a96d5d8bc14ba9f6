/*
 * Scores vectors by brute force, trains and looks up centroids, sorts hits and reads fixed-width
 * numbers from a byte string. Centroids are one flat row-major array throughout, so what kmeans
 * returns can go straight into either lookup. The functions share no state; a reader's position
 * belongs to its caller.
 */
#include "engine/vector/utils.h"

#include <algorithm>
#include <cstring>

#include "util/coding.h"
#include "util/float_order.h"

namespace zududor::engine::vector {

std::vector<Neighbor> brute_force_distances(const RawVectorMap& raw, std::span<const float> query,
                                            DistanceMetric metric) {
  std::vector<Neighbor> out;
  out.reserve(raw.size());
  for (const auto& [id, vec] : raw) out.push_back({id, metric.distance(query, vec)});
  return out;
}

std::size_t nearest_centroid(std::span<const float> centroids, std::size_t count, std::size_t dim,
                             const float* vector) {
  constexpr std::size_t kChunk = 64;
  float dist[kChunk];
  std::size_t best_index = 0;
  float best = kMaxDistance;
  // Distances go through a fixed stack buffer in blocks, so nothing is allocated here: 100
  // centroids are scored as 64 and then 36.
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t c = std::min(kChunk, count - start);
    squared_l2_to_rows(vector, dim, centroids.data() + start * dim, c, dim, dist);
    for (std::size_t i = 0; i < c; ++i) {
      // A NaN distance fails this comparison, so it can neither win nor block a later row.
      if (dist[i] < best) {
        best = dist[i];
        best_index = start + i;
      }
    }
  }
  return best_index;
}

std::vector<float> kmeans(std::span<const std::span<const float>> data, std::size_t k, std::size_t dim,
                          std::size_t max_iter) {
  const std::size_t n = data.size();
  if (n == 0 || k == 0) return {};
  const std::size_t kk = std::min(k, n);
  std::vector<float> centroids(kk * dim);
  for (std::size_t c = 0; c < kk; ++c) {
    // Seeds are spread evenly over the rows: 10 rows and 3 centroids use rows 0, 3 and 6. Since kk
    // is at most n, no row is picked twice.
    const auto seed = data[c * n / kk];
    std::memcpy(centroids.data() + c * dim, seed.data(), std::min(dim, seed.size()) * sizeof(float));
  }
  std::vector<std::size_t> assignment(n, 0);
  std::vector<float> dist(kk);
  for (std::size_t iter = 0; iter < max_iter; ++iter) {
    bool moved = false;
    for (std::size_t r = 0; r < n; ++r) {
      const auto row = data[r];
      squared_l2_to_rows(row.data(), std::min(dim, row.size()), centroids.data(), kk, dim, dist.data());
      std::size_t best_index = 0;
      float best = kMaxDistance;
      for (std::size_t c = 0; c < kk; ++c) {
        if (dist[c] < best) {
          best = dist[c];
          best_index = c;
        }
      }
      if (best_index != assignment[r]) {
        assignment[r] = best_index;
        moved = true;
      }
    }
    if (!moved) break;
    // Sums are rebuilt from zero on each pass and added in row order; another order could round
    // differently and shift the centroids.
    std::vector<float> sums(kk * dim, 0.0f);
    std::vector<std::size_t> counts(kk, 0);
    for (std::size_t r = 0; r < n; ++r) {
      const auto row = data[r];
      float* sum = sums.data() + assignment[r] * dim;
      const std::size_t len = std::min(dim, row.size());
      for (std::size_t j = 0; j < len; ++j) sum[j] = sum[j] + row[j];
      ++counts[assignment[r]];
    }
    for (std::size_t c = 0; c < kk; ++c) {
      // A centroid without rows stays where it was; dividing its zero sums by a zero count would
      // fill it with NaN.
      if (counts[c] == 0) continue;
      const float count = static_cast<float>(counts[c]);
      for (std::size_t j = 0; j < dim; ++j) centroids[c * dim + j] = sums[c * dim + j] / count;
    }
  }
  return centroids;
}

std::vector<std::size_t> find_nearest_centroids_topk(std::span<const float> centroids,
                                                     std::span<const float> query, std::size_t n,
                                                     std::size_t dim, std::size_t k) {
  // Only rows held in full take part, whatever count the caller passes; with dim 0 there is no
  // row to hold.
  if (dim == 0) return {};
  // The division rounds down and so drops a partial last row: 10 floats with dim 4 hold 2 rows,
  // and an n of 3 becomes 2.
  n = std::min(n, centroids.size() / dim);
  const std::size_t len = std::min(dim, query.size());
  std::vector<float> dist(n);
  squared_l2_to_rows(query.data(), len, centroids.data(), n, dim, dist.data());
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Ascending distance with ties in index order: the first k of a stable sort, selected without
  // sorting the rest.
  const auto nearer = [&](std::size_t a, std::size_t b) {
    if (nan_last_less(dist[a], dist[b])) return true;
    if (nan_last_less(dist[b], dist[a])) return false;
    // std::partial_sort is not stable, so the index has to decide between equal distances,
    // including two NaN ones.
    return a < b;
  };
  const std::size_t keep = std::min(k, n);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), nearer);
  order.resize(keep);
  return order;
}

void sort_by_distance(std::vector<Neighbor>& hits) {
  // A plain less-than would break the ordering std::stable_sort requires as soon as one distance
  // is NaN.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Neighbor& a, const Neighbor& b) { return nan_last_less(a.distance, b.distance); });
}

TextResult<float> read_f32(std::string_view data, std::size_t& pos) {
  // The position is tested first: with pos beyond the end, the unsigned subtraction would wrap to
  // a huge length and pass the second test.
  if (pos > data.size() || data.size() - pos < 4) return text_error("unexpected EOF reading f32");
  float v;
  std::memcpy(&v, data.data() + pos, 4);
  pos += 4;
  return v;
}

TextResult<std::uint32_t> read_u32(std::string_view data, std::size_t& pos) {
  if (pos > data.size() || data.size() - pos < 4) return text_error("unexpected EOF reading u32");
  const std::uint32_t v = coding::decode_fixed32(data.data() + pos);
  pos += 4;
  return v;
}

TextResult<std::uint64_t> read_u64(std::string_view data, std::size_t& pos) {
  // With 10 bytes of data and pos at 4 only 6 remain, so the read fails before anything is decoded
  // and pos stays 4.
  if (pos > data.size() || data.size() - pos < 8) return text_error("unexpected EOF reading u64");
  const std::uint64_t v = coding::decode_fixed64(data.data() + pos);
  pos += 8;
  return v;
}

}  // namespace zududor::engine::vector
