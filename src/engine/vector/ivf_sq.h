// IvfSqIndex: IvfPqIndex's design with a scalar quantizer of the residuals (one code byte per
// dimension). A trained search scores the probed lists' entries by table sums under `metric`
// (L2: the query's residual to the list against the codes; Cosine and InnerProduct: q·x as
// q·centroid + q·code, Cosine dividing by |q|·|x|), keeps the first 4·k in (approximate
// distance, scan order) and re-scores those exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/ivf_lists.h"
#include "engine/vector/sq.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

struct IvfSqConfig {
  std::uint64_t dim = 0;
  std::uint64_t nlist = 0;
  std::uint64_t nprobe = 0;
  std::uint64_t ivf_max_iter = 0;
  DistanceMetric metric = DistanceMetric::L2;  // exact distances and the quantizer's metric
};

class IvfSqIndex {
 public:
  // Fails with "nlist must be > 0", "nprobe must be > 0" or "dim must be > 0", in that order.
  static TextResult<std::unique_ptr<IvfSqIndex>> create(const IvfSqConfig& config);

  TextStatus insert(std::uint64_t id, std::vector<float> vector);
  bool remove(std::uint64_t id);
  // Fails with "cannot train IVF-SQ on empty index", changing nothing.
  TextStatus train();
  // As IvfPqIndex::train_with_centroids.
  TextStatus train_with_centroids(std::vector<float> centroids);
  TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                           std::optional<std::uint64_t> probes) const;
  std::optional<std::vector<float>> get_vector(std::uint64_t id) const;
  std::uint64_t len() const;
  bool is_trained() const;
  const IvfSqConfig& config() const { return config_; }
  void for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const;
  std::size_t list_count() const;

 private:
  explicit IvfSqIndex(const IvfSqConfig& config) : config_(config) {}
  bool uses_lists() const { return state_.trained && sq_.has_value(); }
  TextStatus rebuild(std::vector<float> centroids, std::size_t rows);

  const IvfSqConfig config_;
  mutable std::shared_mutex mutex_;
  IvfState state_;
  std::optional<ScalarQuantizer> sq_;
};

}  // namespace zududor::engine::vector
