/*
 * Puts a product quantizer on top of the graph so that a search can walk it with cheap table
 * lookups. codes_ keeps the codes in step with the graph, so inserts and removals go through it
 * and not straight to hnsw_. A trained search works inside codes_.read: it builds one table for
 * the query, lets PqScorer score nodes from their codes during the walk, and cuts the re-scored
 * pool to k.
 */
#include "engine/vector/pq_hnsw.h"

#include <fmt/format.h>

#include <algorithm>

namespace zududor::engine::vector {
namespace {

// Approximate distances from the PQ table: the sum of the code's table entries in subspace order.
// Several codes are summed side by side, each on its own accumulator.
class PqScorer : public NodeScorer {
 public:
  PqScorer(std::span<const float> table, std::size_t k, const NodeCodes<ProductQuantizer>::View& codes)
      : table_(table.data()), k_(k), codes_(codes) {}

  void prefetch(std::span<const std::uint32_t> slots) override {
    for (const std::uint32_t s : slots) {
      const std::uint8_t* code = codes_.code(s);
      // A code may straddle two cache lines, so both its first and its last byte are fetched.
      __builtin_prefetch(code);
      __builtin_prefetch(code + codes_.code_size - 1);
    }
  }

  void score(std::span<const std::uint32_t> slots, float* out) override {
    std::size_t i = 0;
    // Four codes advance together while row steps by k_, so row[c0[j]] is table_[j·k_ + c0[j]].
    // Ten slots make two such rounds and leave two for the loop below, which adds in the same
    // subspace order, so a distance does not depend on a slot's place in the batch.
    for (; i + 4 <= slots.size(); i += 4) {
      const std::uint8_t* c0 = codes_.code(slots[i]);
      const std::uint8_t* c1 = codes_.code(slots[i + 1]);
      const std::uint8_t* c2 = codes_.code(slots[i + 2]);
      const std::uint8_t* c3 = codes_.code(slots[i + 3]);
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      const float* row = table_;
      for (std::size_t j = 0; j < codes_.code_size; ++j, row += k_) {
        s0 = s0 + row[c0[j]];
        s1 = s1 + row[c1[j]];
        s2 = s2 + row[c2[j]];
        s3 = s3 + row[c3[j]];
      }
      out[i] = s0;
      out[i + 1] = s1;
      out[i + 2] = s2;
      out[i + 3] = s3;
    }
    for (; i < slots.size(); ++i) {
      const std::uint8_t* c = codes_.code(slots[i]);
      float sum = 0.0f;
      for (std::size_t j = 0; j < codes_.code_size; ++j) sum = sum + table_[j * k_ + c[j]];
      out[i] = sum;
    }
  }

 private:
  // Borrowed, like the view below: table and view must outlive the scorer, as they do within one
  // search.
  const float* table_;
  const std::size_t k_;
  const NodeCodes<ProductQuantizer>::View& codes_;
};

}  // namespace

TextResult<std::unique_ptr<PqHnswIndex>> PqHnswIndex::create(const PqHnswConfig& config) {
  // The encoder given to codes_ dereferences the result of encode unchecked; that holds because
  // the dimensions agree here and insert refuses any other length.
  if (config.hnsw.dim != config.pq.dim) {
    return text_error(fmt::format("HNSW dim ({}) must match PQ dim ({})", config.hnsw.dim, config.pq.dim));
  }
  auto hnsw = HnswIndex::create(config.hnsw);
  if (!hnsw) return std::unexpected(hnsw.error());
  // The constructor builds codes_ from *hnsw_, so hnsw_ must stay declared before codes_.
  return std::unique_ptr<PqHnswIndex>(new PqHnswIndex(config, std::move(*hnsw)));
}

// Codes of this index come from its own encoder, so every code byte is below the quantizer's k
// and the walk sums table entries without the range check of ProductQuantizer::table_distance.
PqHnswIndex::PqHnswIndex(const PqHnswConfig& config, std::unique_ptr<HnswIndex> hnsw)
    : rerank_candidates_(config.rerank_candidates),
      pq_config_(config.pq),
      hnsw_(std::move(hnsw)),
      codes_(
          *hnsw_,
          [](const ProductQuantizer& pq, std::span<const float> v, std::uint8_t* code) {
            const auto encoded = pq.encode(v);  // the graph's dimension is the quantizer's
            std::copy(encoded->begin(), encoded->end(), code);
          },
          [](const ProductQuantizer& pq) { return pq.code_size(); }) {}

TextStatus PqHnswIndex::train() {
  return codes_.train([&](std::span<const std::vector<float>> data) { return ProductQuantizer::train(pq_config_, data); },
                      "cannot train PQ on empty index");
}

TextStatus PqHnswIndex::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != hnsw_->config().dim) return text_error("vector dimension mismatch");
  return codes_.insert(id, std::move(vector));
}

bool PqHnswIndex::remove(std::uint64_t id) { return codes_.remove(id); }

TextResult<std::vector<Neighbor>> PqHnswIndex::search(std::span<const float> query, std::uint64_t k,
                                                      std::optional<std::uint64_t> ef) const {
  const HnswConfig& hc = hnsw_->config();
  if (query.size() != hc.dim) return text_error("query dimension mismatch");
  return codes_.read([&](const NodeCodes<ProductQuantizer>::View& codes) -> TextResult<std::vector<Neighbor>> {
    if (codes.quantizer == nullptr) return hnsw_->search(query, k, ef);
    // Without ef, an ef_search of 64, a k of 10 and rerank_candidates of 200 give a pool of 200; a
    // k of 300 would raise it to 300, so the pool never falls short of k.
    const std::size_t pool = std::max({ef.value_or(hc.ef_search), k, rerank_candidates_});
    auto table = codes.quantizer->build_distance_table(query);
    if (!table) return std::unexpected(table.error());
    PqScorer scorer(*table, codes.quantizer->k(), codes);
    std::vector<Neighbor> out = hnsw_->search_rescored(query, pool, scorer, PoolOrder::ByApproximateDistance);
    if (out.size() > k) out.resize(k);
    return out;
  });
}

}  // namespace zududor::engine::vector
