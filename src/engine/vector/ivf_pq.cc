/*
 * Answers nearest-neighbour queries by scoring quantized residuals in a few lists and then
 * measuring the best candidates exactly against the raw vectors. Inserts and removals change the
 * raw vectors and the list entries under one exclusive lock, so a search sees both in step. Both
 * trainings lead to one rebuild, which replaces centroids, lists and quantizer together. Until
 * lists are in use, inserts store raw vectors only and searches scan them all; the next rebuild
 * with a quantizer files them.
 */
#include "engine/vector/ivf_pq.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "util/float_order.h"

namespace zududor::engine::vector {
namespace {

// A scanned list entry. Its distance is approximate and decides only which ids are measured
// exactly; it is not returned to the caller.
struct Scored {
  float distance;
  std::uint64_t id;
};

// Candidates order by approximate distance (NaN last), then by id.
bool scored_less(const Scored& a, const Scored& b) {
  // Pairs that neither test orders, such as two NaN distances, fall through to the id, which keeps
  // the order strict and the choice of candidates independent of scan order.
  if (nan_last_less(a.distance, b.distance)) return true;
  if (nan_last_less(b.distance, a.distance)) return false;
  return a.id < b.id;
}

// Appends (finish(Σ_s table[s·k + code[s]], i), id) for every entry i of a list; four codes at a
// time, each summed on its own accumulator in subspace order. Codes of a list were made by the
// quantizer that built the table (both change only together, under the index's exclusive lock),
// so every byte is below k.
template <class Finish>
void scan_list(const InvertedList& list, const float* table, std::size_t k, std::size_t num_sub, Finish finish,
               std::vector<Scored>& out) {
  const std::size_t n = list.ids.size();
  const std::uint8_t* codes = list.codes.data();
  std::size_t i = 0;
  // With 10 entries, two blocks cover entries 0 to 7 and the loop below takes 8 and 9. Both loops
  // add in the same subspace order, so an entry's sum does not depend on where it stands in the
  // list.
  for (; i + 4 <= n; i += 4) {
    const std::uint8_t* c0 = codes + i * num_sub;
    const std::uint8_t* c1 = c0 + num_sub;
    const std::uint8_t* c2 = c1 + num_sub;
    const std::uint8_t* c3 = c2 + num_sub;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t s = 0; s < num_sub; ++s) {
      // The table holds one row of k floats per subspace: with k = 256, code byte 5 of subspace 2
      // reads table[2 * 256 + 5], entry 517.
      const float* row = table + s * k;
      s0 = s0 + row[c0[s]];
      s1 = s1 + row[c1[s]];
      s2 = s2 + row[c2[s]];
      s3 = s3 + row[c3[s]];
    }
    out.push_back({finish(s0, i), list.ids[i]});
    out.push_back({finish(s1, i + 1), list.ids[i + 1]});
    out.push_back({finish(s2, i + 2), list.ids[i + 2]});
    out.push_back({finish(s3, i + 3), list.ids[i + 3]});
  }
  for (; i < n; ++i) {
    const std::uint8_t* c = codes + i * num_sub;
    float sum = 0.0f;
    for (std::size_t s = 0; s < num_sub; ++s) sum = sum + table[s * k + c[s]];
    out.push_back({finish(sum, i), list.ids[i]});
  }
}

}  // namespace

TextResult<std::unique_ptr<IvfPqIndex>> IvfPqIndex::create(const IvfPqConfig& config) {
  if (config.dim != config.pq.dim) {
    return text_error(fmt::format("IVF dim ({}) must match PQ dim ({})", config.dim, config.pq.dim));
  }
  if (config.nlist == 0) return text_error("nlist must be > 0");
  if (config.nprobe == 0) return text_error("nprobe must be > 0");
  // A zero dim gets this far only when pq.dim is zero too, as the first check has made the two
  // equal. Later divisions by dim rely on it being nonzero.
  if (config.dim == 0) return text_error("dim must be > 0");
  return std::unique_ptr<IvfPqIndex>(new IvfPqIndex(config));
}

TextStatus IvfPqIndex::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != config_.dim) return text_error("vector dimension mismatch");
  std::unique_lock lock(mutex_);
  const std::size_t dim = config_.dim;
  // Unlinking comes before the append below, which would otherwise leave the id in two lists.
  // Without a quantizer nothing has been filed, so unlink finds no map entry and returns before it
  // uses the code size 0.
  if (state_.vectors.contains(id)) state_.unlink(id, pq_ ? pq_->code_size() : 0);
  if (uses_lists()) {
    const std::size_t j = state_.nearest_list(dim, vector.data());
    std::vector<float> r(dim);
    state_.residual(dim, vector.data(), j, r.data());
    // The residual has dim floats, which create has matched to the quantizer's dimension. The
    // append also needs the raw vector for its norm, so the vector is moved into the map only
    // afterwards.
    state_.append(j, id, *pq_->encode(r), vector);
  }
  state_.vectors[id] = std::move(vector);
  return {};
}

bool IvfPqIndex::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (state_.vectors.erase(id) == 0) return false;
  state_.unlink(id, pq_ ? pq_->code_size() : 0);
  return true;
}

// The caller holds the exclusive lock and has counted the rows before giving the centroids away.
TextStatus IvfPqIndex::rebuild(std::vector<float> centroids, std::size_t rows) {
  return rebuild_lists(
      state_, pq_, config_.dim, std::move(centroids), rows,
      [&](const std::vector<std::vector<float>>& residuals) { return ProductQuantizer::train(config_.pq, residuals); },
      [](const ProductQuantizer& pq, const std::vector<float>& r) { return *pq.encode(r); });
}

TextStatus IvfPqIndex::train() {
  std::unique_lock lock(mutex_);
  if (state_.vectors.empty()) return text_error("cannot train IVF-PQ on empty index");
  std::vector<float> centroids = state_.train_centroids(config_.nlist, config_.dim, config_.ivf_max_iter);
  // The row count comes from what k-means returned, not from nlist, because fewer vectors than
  // nlist give fewer rows.
  const std::size_t k = centroids.size() / config_.dim;
  return rebuild(std::move(centroids), k);
}

TextStatus IvfPqIndex::train_with_centroids(std::vector<float> centroids) {
  // Integer division drops a partial row: 10 floats at dim 4 make 2 rows, and 3 floats make none
  // and are refused. Only the constant config is read, so no lock is needed yet.
  const std::size_t rows = centroids.size() / config_.dim;
  if (rows == 0) return text_error(fmt::format("centroids must hold at least one row of {} floats", config_.dim));
  std::unique_lock lock(mutex_);
  return rebuild(std::move(centroids), rows);
}

TextResult<std::vector<Neighbor>> IvfPqIndex::search(std::span<const float> query, std::uint64_t k,
                                                     std::optional<std::uint64_t> probes) const {
  if (query.size() != config_.dim) return text_error("query dimension mismatch");
  std::shared_lock lock(mutex_);
  if (!uses_lists()) return state_.exact_nearest(query, config_.metric, k);
  const std::size_t dim = config_.dim;
  const std::vector<std::size_t> probed = state_.lists_to_probe(query, dim, probes.value_or(config_.nprobe));

  // Approximate distances follow the index metric. L2: a table of the query's residual to each
  // probed list against the residual codes. Cosine and InnerProduct: one dot table of the whole
  // query for all lists, completed per list by the centroid's share (see DotScorer).
  std::vector<Scored> candidates;
  const std::size_t pq_k = pq_->k();
  const std::size_t num_sub = pq_->code_size();
  if (config_.metric == DistanceMetric::L2) {
    std::vector<float> r(dim);
    for (const std::size_t u : probed) {
      state_.residual(dim, query.data(), u, r.data());
      const std::vector<float> table = *pq_->build_squared_l2_table(r);
      scan_list(state_.lists[u], table.data(), pq_k, num_sub, [](float sum, std::size_t) { return sum; }, candidates);
    }
  } else {
    const std::vector<float> table = *pq_->build_dot_table(query);
    DotScorer score(config_.metric, query);
    for (const std::size_t u : probed) {
      const InvertedList& list = state_.lists[u];
      // The centroid's share must be set before the list is scanned, since the callback reads it
      // from the scorer for every entry. A share left from the previous list would shift all
      // distances.
      score.enter_list(state_, u);
      scan_list(list, table.data(), pq_k, num_sub, [&](float dot, std::size_t i) { return score(dot, list.norms[i]); },
                candidates);
    }
  }

  // Take candidates in (approximate distance, id) order until 4·k have an exact distance: select
  // the first 4·k, and look further only if some of them had to be skipped.
  const std::size_t want = saturating_mul(4, k);
  const QueryDistance exact(config_.metric, query);
  std::vector<Neighbor> results;
  std::size_t sorted_upto = 0;
  std::size_t next = 0;
  while (results.size() < want && next < candidates.size()) {
    if (next == sorted_upto) {
      // With k = 5 and 1000 candidates, the first pass sorts 20. If 2 of them are skipped, 18
      // results stand when next reaches 20, and max(2, 16) extends the sorted part to 36. Sorting
      // only the rest is enough, because the earlier passes already took the smallest.
      const std::size_t end = std::min(candidates.size(), sorted_upto + std::max<std::size_t>(want - results.size(), 16));
      const auto first = candidates.begin() + static_cast<std::ptrdiff_t>(sorted_upto);
      const auto middle = candidates.begin() + static_cast<std::ptrdiff_t>(end);
      std::partial_sort(first, middle, candidates.end(), scored_less);
      sorted_upto = end;
    }
    const Scored& c = candidates[next++];
    const auto it = state_.vectors.find(c.id);
    // An id without a raw vector cannot be measured, so it is passed over and does not count
    // towards want.
    if (it == state_.vectors.end()) continue;
    results.push_back({c.id, exact.distance(it->second.data())});
  }
  sort_by_distance(results);
  // The cut follows the exact sort, so a candidate ranked low by its approximate distance can
  // still be among the k returned.
  if (results.size() > k) results.resize(k);
  return results;
}

std::optional<std::vector<float>> IvfPqIndex::get_vector(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  const auto it = state_.vectors.find(id);
  if (it == state_.vectors.end()) return std::nullopt;
  // The vector is copied out while the lock is held, so a later insert or removal does not affect
  // the caller's copy.
  return it->second;
}

std::uint64_t IvfPqIndex::len() const {
  std::shared_lock lock(mutex_);
  return state_.vectors.size();
}

bool IvfPqIndex::is_trained() const {
  std::shared_lock lock(mutex_);
  return state_.trained;
}

std::size_t IvfPqIndex::list_count() const {
  std::shared_lock lock(mutex_);
  return state_.lists.size();
}

void IvfPqIndex::for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const {
  std::shared_lock lock(mutex_);
  // fn runs with the lock held, so it must not call insert, remove or a training of this index:
  // they need the same mutex exclusively. The span views the stored vector, so fn has to copy what
  // it keeps.
  for (const auto& [id, v] : state_.vectors) fn(id, v);
}

}  // namespace zududor::engine::vector
