// SqHnswIndex: PqHnswIndex's design with a scalar quantizer. After training, searches walk the
// graph on code distances (the metric between the query and the decoded code; under L2 that is
// exactly the sum of the quantizer's lookup-table entries, so no table is built) and re-score the
// pool exactly, in the order the walk collected it. The quantizer and its codes, one per node by
// graph slot, form one snapshot under one lock (NodeCodes), as in PqHnswIndex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/vector/hnsw.h"
#include "engine/vector/hnsw_codes.h"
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

  bool is_trained() const { return codes_.trained(); }
  std::size_t len() const { return hnsw_->len(); }
  std::optional<std::vector<float>> get_vector(std::uint64_t id) const { return hnsw_->get_vector(id); }
  // Every live vector with its id, under the graph's lock.
  void for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const {
    hnsw_->for_each_vector(fn);
  }
  const HnswIndex& hnsw() const { return *hnsw_; }
  // The graph's invariants, and every stored vector's code made by the current quantizer.
  TextStatus check_invariants() const {
    if (auto ok = hnsw_->check_invariants(); !ok) return ok;
    return codes_.check();
  }

 private:
  SqHnswIndex(const SqHnswConfig& config, std::unique_ptr<HnswIndex> hnsw);

  const std::uint64_t rerank_candidates_;
  std::unique_ptr<HnswIndex> hnsw_;
  NodeCodes<ScalarQuantizer> codes_;
};

}  // namespace zududor::engine::vector
