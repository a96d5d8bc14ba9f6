// SqHnswIndex: PqHnswIndex's design with a scalar quantizer. After training, searches walk the
// graph on code distances (L2: per-query table sums; Cosine and InnerProduct: the metric against
// the decoded code) and re-score the pool exactly, in the order the walk collected it. The
// quantizer and its codes form one snapshot under one lock, as in PqHnswIndex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/vector/hnsw.h"
#include "engine/vector/sq.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

struct SqHnswConfig {
  std::uint64_t rerank_candidates = 0;  // lower bound of the candidate pool of a trained search
  HnswConfig hnsw;                      // its dim and metric also set up every training
};

class SqHnswIndex {
 public:
  // Fails only as HnswIndex::create does.
  static TextResult<std::unique_ptr<SqHnswIndex>> create(const SqHnswConfig& config);

  // Fails with "cannot train SQ on empty index", changing nothing.
  TextStatus train();
  // Fails with "vector dimension mismatch" for a vector longer or shorter than dim.
  TextStatus insert(std::uint64_t id, std::vector<float> vector);
  bool remove(std::uint64_t id);
  // As PqHnswIndex::search; fails with "query dimension mismatch" for a query of another length
  // under every metric.
  TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                           std::optional<std::uint64_t> ef) const;

  bool is_trained() const;
  std::size_t len() const { return hnsw_->len(); }
  std::optional<std::vector<float>> get_vector(std::uint64_t id) const { return hnsw_->get_vector(id); }
  const HnswIndex& hnsw() const { return *hnsw_; }

 private:
  struct Quantized {
    std::shared_ptr<const ScalarQuantizer> sq;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> codes;
  };

  SqHnswIndex(const SqHnswConfig& config, std::unique_ptr<HnswIndex> hnsw);

  const std::uint64_t rerank_candidates_;
  mutable std::shared_mutex quant_mutex_;  // before the graph's own lock when both are held
  Quantized quant_;
  std::unique_ptr<HnswIndex> hnsw_;
};

}  // namespace zududor::engine::vector
