// Seeded test data for the vector index tests: clustered vectors, exact ground truth and recall.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <unordered_set>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector::testing {

// n vectors of `dim` floats from a Gaussian mixture of `clusters` overlapping components in a
// 4-dimensional latent space (centres spread 1.5, points spread 1), mapped into `dim` dimensions
// by a fixed random linear map plus a little noise: clustered, with the low intrinsic dimension
// of real embeddings. The same seed always gives the same vectors.
inline std::vector<std::vector<float>> clustered(std::size_t n, std::size_t dim, std::size_t clusters,
                                                 std::uint64_t seed) {
  constexpr std::size_t kLatent = 4;
  std::mt19937_64 map_rng(12345);  // one map for every call, so seeds vary only the points
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> map(dim * kLatent);
  for (auto& x : map) x = unit(map_rng);
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> centre(0.0f, 1.5f);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(kLatent));
  for (auto& c : centres) {
    for (auto& x : c) x = centre(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  float z[kLatent];
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centres[i % clusters];
    for (std::size_t l = 0; l < kLatent; ++l) z[l] = c[l] + unit(rng);
    for (std::size_t j = 0; j < dim; ++j) {
      float x = noise(rng);
      for (std::size_t l = 0; l < kLatent; ++l) x += map[j * kLatent + l] * z[l];
      out[i][j] = x;
    }
  }
  return out;
}

// The ids (indices into `data`) of the k nearest vectors by `metric`, nearest first.
inline std::vector<std::uint64_t> exact_top_k(const std::vector<std::vector<float>>& data, std::span<const float> query,
                                              std::size_t k, DistanceMetric metric) {
  std::vector<Neighbor> all;
  for (std::size_t i = 0; i < data.size(); ++i) all.push_back({i, metric.distance(query, data[i])});
  std::stable_sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) { return a.distance < b.distance; });
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < k && i < all.size(); ++i) ids.push_back(all[i].id);
  return ids;
}

// |found ∩ truth| / |truth|.
inline double recall(const std::vector<Neighbor>& found, const std::vector<std::uint64_t>& truth) {
  std::unordered_set<std::uint64_t> want(truth.begin(), truth.end());
  std::size_t hits = 0;
  for (const auto& n : found) hits += want.count(n.id);
  return truth.empty() ? 1.0 : static_cast<double>(hits) / static_cast<double>(truth.size());
}

inline bool sorted_by_distance(const std::vector<Neighbor>& v) {
  return std::is_sorted(v.begin(), v.end(), [](const Neighbor& a, const Neighbor& b) { return a.distance < b.distance; });
}

}  // namespace zududor::engine::vector::testing
