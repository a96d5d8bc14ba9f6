// Vector utilities shared by the indexes, the catalogue and the gateway: brute-force scoring,
// k-means, nearest-centroid lookup, sorting by distance and little-endian readers.
//
// All results are deterministic: the catalogue trains centroids with `kmeans` and the gateway
// routes with `find_nearest_centroids_topk`, and both must agree with the storage nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

// Raw vectors by id, as the IVF indexes keep them. Iteration order is arbitrary.
using RawVectorMap = std::unordered_map<std::uint64_t, std::vector<float>>;

// (id, metric.distance(query, vector)) for every entry of `raw`, in the map's iteration order.
std::vector<Neighbor> brute_force_distances(const RawVectorMap& raw, std::span<const float> query,
                                            DistanceMetric metric);

// Lloyd's k-means, deterministic. Returns min(k, rows) centroids of `dim` floats as one flat
// row-major list (empty when there are no rows or k is 0). Centroid c is seeded with row
// c·n/k'; each pass assigns every row to its nearest centroid by squared L2 (over the first
// min(dim, len(row)) components, the lowest index winning ties), stops as soon as no assignment
// changes, and otherwise moves every centroid that has rows to their mean. Seed rows must hold
// `dim` values and no row more than `dim`.
std::vector<float> kmeans(std::span<const std::span<const float>> data, std::size_t k, std::size_t dim,
                          std::size_t max_iter);

// Index of the centroid among the first `count` rows of `centroids` (row-major, `dim` floats a
// row) nearest to `vector` by squared L2 over `dim` components: the lowest index wins ties and
// index 0 is the answer when no distance is below the largest finite float. `vector` must hold
// `dim` floats.
std::size_t nearest_centroid(std::span<const float> centroids, std::size_t count, std::size_t dim,
                             const float* vector);

// The indices of the min(k, n) centroids among the first n rows of `centroids` that are nearest
// to `query` by squared L2 over the first min(dim, len(query)) components, nearest first; equal
// distances keep ascending index order, NaN distances come last. Rows that `centroids` does not
// hold in full are not considered.
std::vector<std::size_t> find_nearest_centroids_topk(std::span<const float> centroids,
                                                     std::span<const float> query, std::size_t n,
                                                     std::size_t dim, std::size_t k);

// Stable sort by ascending distance with NaN last.
void sort_by_distance(std::vector<Neighbor>& hits);

// Little-endian readers: read at `pos` and advance it; on a short input return the error text
// "unexpected EOF reading f32" (u32, u64) and leave `pos` unchanged.
TextResult<float> read_f32(std::string_view data, std::size_t& pos);
TextResult<std::uint32_t> read_u32(std::string_view data, std::size_t& pos);
TextResult<std::uint64_t> read_u64(std::string_view data, std::size_t& pos);

}  // namespace zududor::engine::vector
