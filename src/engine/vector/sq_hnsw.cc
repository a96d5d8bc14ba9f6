/*
 * Pairs a graph of full vectors with a byte code for each node, and searches on the codes once a
 * quantizer has been trained. Inserts, removals and training go through the code store, which is
 * built on the graph. A search takes one view of quantizer and codes, walks the graph with a
 * scorer over that view, and cuts the re-scored pool to k. Before training it is a plain graph
 * search.
 */
#include "engine/vector/sq_hnsw.h"

#include <algorithm>

namespace zududor::engine::vector {
namespace {

// Code distances: the metric between the query and each code decoded on the fly, several codes
// side by side (QueryDistance::decoded_distances).
class SqScorer : public NodeScorer {
 public:
  // Both arguments are held by reference, so the scorer must not outlive the query distance and
  // the view it was made from.
  SqScorer(const QueryDistance& query, const NodeCodes<ScalarQuantizer>::View& codes)
      : query_(query), codes_(codes) {}

  void prefetch(std::span<const std::uint32_t> slots) override {
    // The offset is the outer loop, so the first 64 bytes of every code are requested before the
    // second 64 of any.
    for (std::size_t off = 0; off < codes_.code_size; off += 64) {
      for (const std::uint32_t s : slots) __builtin_prefetch(codes_.code(s) + off);
    }
  }

  void score(std::span<const std::uint32_t> slots, float* out) override {
    const ScalarQuantizer& sq = *codes_.quantizer;
    const std::uint8_t* rows[64];
    // Row pointers are gathered in a fixed stack array, so 150 slots go out as batches of 64, 64
    // and 22, each writing its results from out + i.
    for (std::size_t i = 0; i < slots.size(); i += 64) {
      const std::size_t n = std::min<std::size_t>(64, slots.size() - i);
      for (std::size_t j = 0; j < n; ++j) rows[j] = codes_.code(slots[i + j]);
      query_.decoded_distances(sq.scale().data(), sq.min().data(), rows, n, out + i);
    }
  }

 private:
  const QueryDistance& query_;
  const NodeCodes<ScalarQuantizer>::View& codes_;
};

}  // namespace

TextResult<std::unique_ptr<SqHnswIndex>> SqHnswIndex::create(const SqHnswConfig& config) {
  auto hnsw = HnswIndex::create(config.hnsw);
  if (!hnsw) return std::unexpected(hnsw.error());
  return std::unique_ptr<SqHnswIndex>(new SqHnswIndex(config, std::move(*hnsw)));
}

// The code store is built from *hnsw_, so hnsw_ must stay declared before codes_: members are
// initialised in declaration order.
SqHnswIndex::SqHnswIndex(const SqHnswConfig& config, std::unique_ptr<HnswIndex> hnsw)
    : rerank_candidates_(config.rerank_candidates),
      hnsw_(std::move(hnsw)),
      codes_(
          *hnsw_,
          [](const ScalarQuantizer& sq, std::span<const float> v, std::uint8_t* code) {
            const auto encoded = sq.encode(v);
            std::copy(encoded.begin(), encoded.end(), code);
          },
          [](const ScalarQuantizer& sq) { return sq.dim(); }) {}

TextStatus SqHnswIndex::train() {
  const HnswConfig& hc = hnsw_->config();
  return codes_.train(
      [&](std::span<const std::vector<float>> data) { return ScalarQuantizer::train(hc.dim, hc.metric, data); },
      "cannot train SQ on empty index");
}

TextStatus SqHnswIndex::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != hnsw_->config().dim) return text_error("vector dimension mismatch");
  return codes_.insert(id, std::move(vector));
}

bool SqHnswIndex::remove(std::uint64_t id) { return codes_.remove(id); }

TextResult<std::vector<Neighbor>> SqHnswIndex::search(std::span<const float> query, std::uint64_t k,
                                                      std::optional<std::uint64_t> ef) const {
  const HnswConfig& hc = hnsw_->config();
  if (query.size() != hc.dim) return text_error("query dimension mismatch");
  return codes_.read([&](const NodeCodes<ScalarQuantizer>::View& codes) -> TextResult<std::vector<Neighbor>> {
    if (codes.quantizer == nullptr) return hnsw_->search(query, k, ef);
    // The largest of the three wins: ef 50, k 10 and rerank_candidates 100 give a pool of 100.
    // Including k keeps the pool from being set smaller than the answer asked for.
    const std::size_t pool = std::max({ef.value_or(hc.ef_search), k, rerank_candidates_});
    // The quantizer was trained with the graph's metric.
    const QueryDistance approx(codes.quantizer->metric(), query);
    SqScorer scorer(approx, codes);
    std::vector<Neighbor> out = hnsw_->search_rescored(query, pool, scorer, PoolOrder::AsCollected);
    if (out.size() > k) out.resize(k);
    return out;
  });
}

}  // namespace zududor::engine::vector
