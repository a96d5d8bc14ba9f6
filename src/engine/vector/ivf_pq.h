// IvfPqIndex: an in-memory inverted-file index. Coarse centroids split the space into lists; a
// list entry holds the product-quantizer code of the vector's residual (vector - centroid) and
// the vector's norm. The raw vectors are kept too: they serve point reads, exact brute-force
// search before the first training, exact re-ranking of the candidates and the full re-encoding
// of every training.
//
// One reader-writer lock guards all state: insert, remove and both trainings hold it alone (a
// training is a complete rebuild), searches share it. Coarse assignment is always by squared L2.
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
#include "engine/vector/pq.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

struct IvfPqConfig {
  std::uint64_t dim = 0;
  std::uint64_t nlist = 0;         // centroids asked of k-means; caps the rows and probes of search
  std::uint64_t nprobe = 0;        // lists probed when a search names no count
  std::uint64_t ivf_max_iter = 0;  // coarse k-means passes
  PqConfig pq;                     // quantizer of the residuals; pq.dim == dim; search tables follow `metric`
  DistanceMetric metric = DistanceMetric::L2;  // every exact distance
};

class IvfPqIndex {
 public:
  // Fails with "IVF dim ({}) must match PQ dim ({})", "nlist must be > 0", "nprobe must be > 0"
  // or "dim must be > 0", in that order.
  static TextResult<std::unique_ptr<IvfPqIndex>> create(const IvfPqConfig& config);

  // Fails with "vector dimension mismatch". Replaces an existing id (its list entry too).
  TextStatus insert(std::uint64_t id, std::vector<float> vector);
  bool remove(std::uint64_t id);
  // k-means over all raw vectors (min(count, nlist) centroids), then a quantizer trained on the
  // residuals and every vector re-encoded. Fails with "cannot train IVF-PQ on empty index" or the
  // quantizer's error, changing nothing.
  TextStatus train();
  // The same rebuild around given centroids (row-major; floats past the last full row form no
  // row). Fails with "centroids must hold at least one row of {dim} floats" or the quantizer's
  // error. With no stored vector the lists are emptied and the index counts as trained; until a
  // quantizer exists it keeps serving exact searches and storing raw vectors only.
  TextStatus train_with_centroids(std::vector<float> centroids);
  // Untrained: exact brute force. Trained: the entries of the min(nlist, probes or nprobe)
  // nearest lists get approximate distances under `metric` from PQ tables (the quantizer's own
  // metric plays no part): L2 scores the query's residual to the list against the codes; Cosine
  // and InnerProduct score q·x as q·centroid + q·code, Cosine dividing by |q|·|x|. The best 4·k
  // candidates by (approximate distance, id) are re-scored exactly and the k nearest returned.
  // Every returned distance is exact. Fails with "query dimension mismatch".
  TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                           std::optional<std::uint64_t> probes) const;
  std::optional<std::vector<float>> get_vector(std::uint64_t id) const;
  std::uint64_t len() const;
  bool is_trained() const;
  const IvfPqConfig& config() const { return config_; }
  // The manager's sampling view: fn(id, vector) for every raw vector, under the shared lock.
  void for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const;
  // Number of inverted lists (0 before training).
  std::size_t list_count() const;

 private:
  explicit IvfPqIndex(const IvfPqConfig& config) : config_(config) {}
  // Lists are in use once trained with a quantizer; until then inserts store raw vectors only.
  bool uses_lists() const { return state_.trained && pq_.has_value(); }
  TextStatus rebuild(std::vector<float> centroids, std::size_t rows);

  const IvfPqConfig config_;
  mutable std::shared_mutex mutex_;
  IvfState state_;
  std::optional<ProductQuantizer> pq_;
};

}  // namespace zududor::engine::vector
