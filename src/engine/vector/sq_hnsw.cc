#include "engine/vector/sq_hnsw.h"

#include <algorithm>
#include <mutex>

namespace zududor::engine::vector {
namespace {

// Code distances: table sums under L2, the metric against the decoded code otherwise; a node
// without a usable code is measured exactly.
class SqScorer : public NodeScorer {
 public:
  SqScorer(const ScalarQuantizer& sq, const std::vector<float>* table,
           const std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>& codes, const QueryDistance& exact)
      : sq_(sq), table_(table), codes_(codes), exact_(exact), decoded_(sq.dim()) {}

  void score(std::span<const std::uint64_t> ids, std::span<const float* const> vectors, float* out) override {
    // Table sums of up to four codes run side by side, each on its own accumulator.
    const std::uint8_t* pending[4];
    std::size_t slots[4];
    std::size_t n = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto it = codes_.find(ids[i]);
      if (it == codes_.end() || it->second.size() != sq_.dim()) {
        out[i] = exact_.distance(vectors[i]);
      } else if (table_ != nullptr) {
        pending[n] = it->second.data();
        slots[n++] = i;
        if (n == 4) {
          sum4(pending, slots, out);
          n = 0;
        }
      } else {
        sq_.decode_into(it->second, decoded_.data());
        out[i] = sq_.metric().distance(exact_.query(), decoded_);
      }
    }
    for (std::size_t j = 0; j < n; ++j) out[slots[j]] = sq_.table_distance(*table_, {pending[j], sq_.dim()});
  }

 private:
  void sum4(const std::uint8_t* const* codes, const std::size_t* slots, float* out) const {
    const float* t = table_->data();
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t j = 0; j < sq_.dim(); ++j) {
      const float* row = t + j * 256;
      s0 = s0 + row[codes[0][j]];
      s1 = s1 + row[codes[1][j]];
      s2 = s2 + row[codes[2][j]];
      s3 = s3 + row[codes[3][j]];
    }
    out[slots[0]] = s0;
    out[slots[1]] = s1;
    out[slots[2]] = s2;
    out[slots[3]] = s3;
  }

  const ScalarQuantizer& sq_;
  const std::vector<float>* table_;
  const std::unordered_map<std::uint64_t, std::vector<std::uint8_t>>& codes_;
  const QueryDistance& exact_;
  std::vector<float> decoded_;
};

}  // namespace

TextResult<std::unique_ptr<SqHnswIndex>> SqHnswIndex::create(const SqHnswConfig& config) {
  auto hnsw = HnswIndex::create(config.hnsw);
  if (!hnsw) return std::unexpected(hnsw.error());
  return std::unique_ptr<SqHnswIndex>(new SqHnswIndex(config, std::move(*hnsw)));
}

SqHnswIndex::SqHnswIndex(const SqHnswConfig& config, std::unique_ptr<HnswIndex> hnsw)
    : rerank_candidates_(config.rerank_candidates), hnsw_(std::move(hnsw)) {}

TextStatus SqHnswIndex::train() {
  std::vector<std::uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  hnsw_->for_each_vector([&](std::uint64_t id, std::span<const float> v) {
    ids.push_back(id);
    vectors.emplace_back(v.begin(), v.end());
  });
  if (vectors.empty()) return text_error("cannot train SQ on empty index");
  const HnswConfig& hc = hnsw_->config();
  auto trained = ScalarQuantizer::train(hc.dim, hc.metric, vectors);
  if (!trained) return std::unexpected(trained.error());
  auto sq = std::make_shared<const ScalarQuantizer>(std::move(*trained));
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> codes;
  codes.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) codes[ids[i]] = sq->encode(vectors[i]);
  std::unique_lock lock(quant_mutex_);
  quant_.sq = std::move(sq);
  quant_.codes = std::move(codes);
  return {};
}

TextStatus SqHnswIndex::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != hnsw_->config().dim) return text_error("vector dimension mismatch");
  std::shared_ptr<const ScalarQuantizer> sq;
  {
    std::shared_lock lock(quant_mutex_);
    sq = quant_.sq;
  }
  std::optional<std::vector<std::uint8_t>> code;
  std::vector<float> copy;
  if (sq) {
    code = sq->encode(vector);
    copy = vector;  // to re-encode if a training replaces the quantizer before the code is stored
  }
  if (auto ok = hnsw_->insert(id, std::move(vector)); !ok) return ok;
  if (code) {
    std::unique_lock lock(quant_mutex_);
    // A training replaced the quantizer meanwhile: this code belongs to the old one.
    if (quant_.sq != sq) code = quant_.sq->encode(copy);
    quant_.codes[id] = std::move(*code);
  }
  return {};
}

bool SqHnswIndex::remove(std::uint64_t id) {
  {
    std::unique_lock lock(quant_mutex_);
    quant_.codes.erase(id);
  }
  return hnsw_->remove(id);
}

bool SqHnswIndex::is_trained() const {
  std::shared_lock lock(quant_mutex_);
  return quant_.sq != nullptr;
}

TextResult<std::vector<Neighbor>> SqHnswIndex::search(std::span<const float> query, std::uint64_t k,
                                                      std::optional<std::uint64_t> ef) const {
  const HnswConfig& hc = hnsw_->config();
  if (query.size() != hc.dim) return text_error("query dimension mismatch");
  std::shared_lock lock(quant_mutex_);
  if (!quant_.sq) return hnsw_->search(query, k, ef);
  const std::size_t pool = std::max({ef.value_or(hc.ef_search), k, rerank_candidates_});
  std::vector<float> table;
  if (hc.metric == DistanceMetric::L2) table = quant_.sq->build_distance_table(query);
  const QueryDistance exact(hc.metric, query);
  SqScorer scorer(*quant_.sq, hc.metric == DistanceMetric::L2 ? &table : nullptr, quant_.codes, exact);
  std::vector<Neighbor> out = hnsw_->search_rescored(query, pool, scorer, PoolOrder::AsCollected);
  if (out.size() > k) out.resize(k);
  return out;
}

}  // namespace zududor::engine::vector
