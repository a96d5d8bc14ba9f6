// PqHnswIndex: an HNSW graph over full vectors whose searches, once a product quantizer is
// trained, walk the graph with approximate distances from a per-query PQ table and then re-score
// the candidate pool exactly. Before the first training a search is the plain HNSW search.
//
// The quantizer and the codes it made (one per node, in a dense array by graph slot) are one
// snapshot under one lock (NodeCodes): a search reads codes only with the table of the quantizer
// that made them, also while a retraining swaps both, and every stored vector has a code once a
// quantizer exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/vector/hnsw.h"
#include "engine/vector/hnsw_codes.h"
#include "engine/vector/pq.h"
#include "engine/vector/types.h"

namespace zududor::engine::vector {

struct PqHnswConfig {
  std::uint64_t rerank_candidates = 0;  // lower bound of the candidate pool of a trained search
  HnswConfig hnsw;
  PqConfig pq;  // its dim must equal hnsw.dim
};

class PqHnswIndex {
 public:
  // Fails with "HNSW dim ({}) must match PQ dim ({})", or as HnswIndex::create.
  static TextResult<std::unique_ptr<PqHnswIndex>> create(const PqHnswConfig& config);

  // Trains a quantizer on every stored vector and encodes them all; replaces the earlier
  // quantizer and codes together. Fails with "cannot train PQ on empty index" or the quantizer's
  // own error, changing nothing.
  TextStatus train();
  // Fails with "vector dimension mismatch".
  TextStatus insert(std::uint64_t id, std::vector<float> vector);
  bool remove(std::uint64_t id);
  // Untrained: HnswIndex::search. Trained: walks with a pool of max(ef or ef_search, k,
  // rerank_candidates) approximate candidates, re-scores them exactly and returns the k nearest;
  // every returned distance is exact. Fails with "query dimension mismatch" for a query of another
  // length, trained or not, empty or not.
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
  PqHnswIndex(const PqHnswConfig& config, std::unique_ptr<HnswIndex> hnsw);

  const std::uint64_t rerank_candidates_;
  const PqConfig pq_config_;
  std::unique_ptr<HnswIndex> hnsw_;
  NodeCodes<ProductQuantizer> codes_;
};

}  // namespace zududor::engine::vector
