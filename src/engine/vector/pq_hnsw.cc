#include "engine/vector/pq_hnsw.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace zududor::engine::vector {
namespace {

// Approximate distances from the PQ table; a node without a usable code is measured exactly.
class PqScorer : public NodeScorer {
 public:
  PqScorer(const ProductQuantizer& pq, std::span<const float> table,
           const std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>& codes, const QueryDistance& exact)
      : pq_(pq), table_(table), codes_(codes), exact_(exact) {}

  void score(std::span<const std::uint64_t> ids, std::span<const float* const> vectors, float* out) override {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto it = codes_.find(ids[i]);
      out[i] = it == codes_.end() ? exact_.distance(vectors[i]) : pq_.table_distance(table_, it->second);
    }
  }

 private:
  const ProductQuantizer& pq_;
  std::span<const float> table_;
  const std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>& codes_;
  const QueryDistance& exact_;
};

}  // namespace

TextResult<std::unique_ptr<PqHnswIndex>> PqHnswIndex::create(const PqHnswConfig& config) {
  if (config.hnsw.dim != config.pq.dim) {
    return text_error(fmt::format("HNSW dim ({}) must match PQ dim ({})", config.hnsw.dim, config.pq.dim));
  }
  auto hnsw = HnswIndex::create(config.hnsw);
  if (!hnsw) return std::unexpected(hnsw.error());
  return std::unique_ptr<PqHnswIndex>(new PqHnswIndex(config, std::move(*hnsw)));
}

PqHnswIndex::PqHnswIndex(const PqHnswConfig& config, std::unique_ptr<HnswIndex> hnsw)
    : rerank_candidates_(config.rerank_candidates), pq_config_(config.pq), hnsw_(std::move(hnsw)) {}

TextStatus PqHnswIndex::train() {
  std::vector<std::uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  hnsw_->for_each_vector([&](std::uint64_t id, std::span<const float> v) {
    ids.push_back(id);
    vectors.emplace_back(v.begin(), v.end());
  });
  if (vectors.empty()) return text_error("cannot train PQ on empty index");
  auto trained = ProductQuantizer::train(pq_config_, vectors);
  if (!trained) return std::unexpected(trained.error());
  auto pq = std::make_shared<const ProductQuantizer>(std::move(*trained));
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> codes;
  codes.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) codes[ids[i]] = *pq->encode(vectors[i]);
  std::unique_lock lock(quant_mutex_);
  quant_.pq = std::move(pq);
  quant_.codes = std::move(codes);
  return {};
}

TextStatus PqHnswIndex::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != hnsw_->config().dim) return text_error("vector dimension mismatch");
  std::shared_ptr<const ProductQuantizer> pq;
  {
    std::shared_lock lock(quant_mutex_);
    pq = quant_.pq;
  }
  std::optional<std::vector<std::uint8_t>> code;
  if (pq) {
    auto encoded = pq->encode(vector);
    if (!encoded) return std::unexpected(encoded.error());
    code = std::move(*encoded);
  }
  // Kept to re-encode if a training replaces the quantizer before the code is stored.
  std::vector<float> copy = code ? vector : std::vector<float>{};
  if (auto ok = hnsw_->insert(id, std::move(vector)); !ok) return ok;
  if (code) {
    std::unique_lock lock(quant_mutex_);
    // A training replaced the quantizer meanwhile: this code belongs to the old one.
    if (quant_.pq != pq) code = *quant_.pq->encode(copy);
    quant_.codes[id] = std::move(*code);
  }
  return {};
}

bool PqHnswIndex::remove(std::uint64_t id) {
  {
    std::unique_lock lock(quant_mutex_);
    quant_.codes.erase(id);
  }
  return hnsw_->remove(id);
}

bool PqHnswIndex::is_trained() const {
  std::shared_lock lock(quant_mutex_);
  return quant_.pq != nullptr;
}

TextResult<std::vector<Neighbor>> PqHnswIndex::search(std::span<const float> query, std::uint64_t k,
                                                      std::optional<std::uint64_t> ef) const {
  const HnswConfig& hc = hnsw_->config();
  if (query.size() != hc.dim) return text_error("query dimension mismatch");
  std::shared_lock lock(quant_mutex_);
  if (!quant_.pq) return hnsw_->search(query, k, ef);
  const std::size_t pool = std::max({ef.value_or(hc.ef_search), k, rerank_candidates_});
  auto table = quant_.pq->build_distance_table(query);
  if (!table) return std::unexpected(table.error());
  const QueryDistance exact(hc.metric, query);
  PqScorer scorer(*quant_.pq, *table, quant_.codes, exact);
  std::vector<Neighbor> out = hnsw_->search_rescored(query, pool, scorer, PoolOrder::ByApproximateDistance);
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace zududor::engine::vector
