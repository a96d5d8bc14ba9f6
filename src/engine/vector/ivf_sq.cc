/*
 * Keeps the full vectors by id and, once trained, a quantized code of each one's residual in an
 * inverted list. A trained search makes two passes: table sums over the codes of the probed lists
 * pick a shortlist, then exact distances on the stored vectors order it. Until state_.trained and
 * sq_ are both set, insert fills only state_.vectors and search is an exact scan. The public
 * methods that touch state_ take mutex_ themselves, shared to read and exclusive to change, while
 * rebuild and uses_lists rely on their caller holding it.
 */
#include "engine/vector/ivf_sq.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "util/float_order.h"

namespace zududor::engine::vector {
namespace {

struct Scored {
  float distance;
  std::uint32_t order;  // position in scan order: ties keep it
  std::uint64_t id;
};

// Puts NaN distances last and breaks ties by scan order. No two candidates of a search share an
// order, so std::partial_sort, which is not stable, still gives one definite result.
bool scored_less(const Scored& a, const Scored& b) {
  if (nan_last_less(a.distance, b.distance)) return true;
  if (nan_last_less(b.distance, a.distance)) return false;
  return a.order < b.order;
}

// finish(Σ_j table[j·256 + code[j]], i) for every entry i of a list, four entries at a time, each
// summed on its own accumulator in dimension order.
template <class Finish>
void scan_list(const InvertedList& list, const float* table, std::size_t dim, Finish finish, std::vector<Scored>& out) {
  const std::size_t n = list.ids.size();
  const std::uint8_t* codes = list.codes.data();
  std::size_t i = 0;
  // For n = 10 this loop takes entries 0-3 and 4-7, and the tail loop below takes 8 and 9. Both
  // add an entry's terms in the same order, so its score does not depend on where in the list it
  // stands.
  for (; i + 4 <= n; i += 4) {
    const std::uint8_t* c0 = codes + i * dim;
    const std::uint8_t* c1 = c0 + dim;
    const std::uint8_t* c2 = c1 + dim;
    const std::uint8_t* c3 = c2 + dim;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) {
      // Each dimension owns 256 floats and a code is one byte, so an index cannot leave its row:
      // dimension 2 with code 5 reads table[517].
      const float* row = table + j * 256;
      s0 = s0 + row[c0[j]];
      s1 = s1 + row[c1[j]];
      s2 = s2 + row[c2[j]];
      s3 = s3 + row[c3[j]];
    }
    // Taken before the four pushes, which change out.size(). The vector is shared by the lists of
    // one search, so the order runs on from list to list.
    const auto base = static_cast<std::uint32_t>(out.size());
    out.push_back({finish(s0, i), base, list.ids[i]});
    out.push_back({finish(s1, i + 1), base + 1, list.ids[i + 1]});
    out.push_back({finish(s2, i + 2), base + 2, list.ids[i + 2]});
    out.push_back({finish(s3, i + 3), base + 3, list.ids[i + 3]});
  }
  for (; i < n; ++i) {
    const std::uint8_t* c = codes + i * dim;
    float sum = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) sum = sum + table[j * 256 + c[j]];
    out.push_back({finish(sum, i), static_cast<std::uint32_t>(out.size()), list.ids[i]});
  }
}

}  // namespace

// The constructor is private, so each index passes these checks; train and train_with_centroids
// divide by dim and need it nonzero.
TextResult<std::unique_ptr<IvfSqIndex>> IvfSqIndex::create(const IvfSqConfig& config) {
  if (config.nlist == 0) return text_error("nlist must be > 0");
  if (config.nprobe == 0) return text_error("nprobe must be > 0");
  if (config.dim == 0) return text_error("dim must be > 0");
  return std::unique_ptr<IvfSqIndex>(new IvfSqIndex(config));
}

TextStatus IvfSqIndex::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != config_.dim) return text_error("vector dimension mismatch");
  std::unique_lock lock(mutex_);
  const std::size_t dim = config_.dim;
  // An id already stored must leave its old list before it is appended again, or it would sit in
  // two lists and break the uniqueness that search counts on.
  if (state_.vectors.contains(id)) state_.unlink(id, dim);
  if (uses_lists()) {
    const std::size_t j = state_.nearest_list(dim, vector.data());
    std::vector<float> r(dim);
    state_.residual(dim, vector.data(), j, r.data());
    state_.append(j, id, sq_->encode(r), vector);
  }
  // The move comes last because the residual and the list entry above are still computed from
  // vector.
  state_.vectors[id] = std::move(vector);
  return {};
}

// The erase tells whether the id was known, so an unknown id returns false without touching the
// lists.
bool IvfSqIndex::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  if (state_.vectors.erase(id) == 0) return false;
  state_.unlink(id, config_.dim);
  return true;
}

// The caller must hold mutex_ exclusively: this replaces what state_ and sq_ hold, and locking
// again here would deadlock. rebuild_lists drives the work, and the two callbacks supply the
// quantizer's part, training on the residuals and encoding one of them.
TextStatus IvfSqIndex::rebuild(std::vector<float> centroids, std::size_t rows) {
  return rebuild_lists(
      state_, sq_, config_.dim, std::move(centroids), rows,
      [&](const std::vector<std::vector<float>>& residuals) {
        return ScalarQuantizer::train(config_.dim, config_.metric, residuals);
      },
      [](const ScalarQuantizer& sq, const std::vector<float>& r) { return sq.encode(r); });
}

TextStatus IvfSqIndex::train() {
  // Held through clustering and rebuilding, so no insert or removal can slip in between the
  // centroids and the lists built from them. Searches wait for that long too.
  std::unique_lock lock(mutex_);
  if (state_.vectors.empty()) return text_error("cannot train IVF-SQ on empty index");
  std::vector<float> centroids = state_.train_centroids(config_.nlist, config_.dim, config_.ivf_max_iter);
  // The row count comes from the centroids returned, not from nlist.
  const std::size_t k = centroids.size() / config_.dim;
  return rebuild(std::move(centroids), k);
}

TextStatus IvfSqIndex::train_with_centroids(std::vector<float> centroids) {
  // Integer division: with dim 4, three floats give 0 rows and are refused, while eight give 2.
  const std::size_t rows = centroids.size() / config_.dim;
  if (rows == 0) return text_error(fmt::format("centroids must hold at least one row of {} floats", config_.dim));
  std::unique_lock lock(mutex_);
  return rebuild(std::move(centroids), rows);
}

TextResult<std::vector<Neighbor>> IvfSqIndex::search(std::span<const float> query, std::uint64_t k,
                                                     std::optional<std::uint64_t> probes) const {
  if (query.size() != config_.dim) return text_error("query dimension mismatch");
  std::shared_lock lock(mutex_);
  if (!uses_lists()) return state_.exact_nearest(query, config_.metric, k);
  const std::size_t dim = config_.dim;
  const std::vector<std::size_t> probed = state_.lists_to_probe(query, dim, probes.value_or(config_.nprobe));

  // Ids are unique across the lists (see ivf_lists.h), so no id is met twice while scanning. The
  // quantizer was trained with the index metric, so its table holds squared L2 terms under L2
  // (scored per list against the query's residual) and products q_j·r̂_j otherwise (one table of
  // the whole query for all lists, completed per list by the centroid's share, see DotScorer).
  std::vector<Scored> candidates;
  if (config_.metric == DistanceMetric::L2) {
    std::vector<float> r(dim);
    for (const std::size_t u : probed) {
      state_.residual(dim, query.data(), u, r.data());
      // The residual differs from list to list, so under L2 the table has to be built anew for
      // each one.
      const std::vector<float> table = sq_->build_distance_table(r);
      scan_list(state_.lists[u], table.data(), dim, [](float sum, std::size_t) { return sum; }, candidates);
    }
  } else {
    const std::vector<float> table = sq_->build_distance_table(query);
    DotScorer score(config_.metric, query);
    for (const std::size_t u : probed) {
      const InvertedList& list = state_.lists[u];
      // Must come before the scan of list u, since score adds the share of the centroid entered
      // last.
      score.enter_list(state_, u);
      scan_list(list, table.data(), dim, [&](float dot, std::size_t i) { return score(dot, list.norms[i]); },
                candidates);
    }
  }

  // The first 4·k by (code distance, scan order), then exact distances for those.
  const std::size_t keep = std::min(candidates.size(), saturating_mul(4, k));
  // With k = 10, 1000 candidates leave 40 and 25 candidates leave all 25. The multiplication
  // saturates, so a huge k cannot wrap round to a small shortlist. Only the first keep elements
  // are put in order.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                    scored_less);
  const QueryDistance exact(config_.metric, query);
  std::vector<Neighbor> results;
  results.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const auto it = state_.vectors.find(candidates[i].id);
    if (it == state_.vectors.end()) continue;
    results.push_back({candidates[i].id, exact.distance(it->second.data())});
  }
  // Sorted again before the cut to k, because exact distances may reorder the shortlist: an entry
  // 30th by its code can still end among the first 10.
  sort_by_distance(results);
  if (results.size() > k) results.resize(k);
  return results;
}

std::optional<std::vector<float>> IvfSqIndex::get_vector(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  const auto it = state_.vectors.find(id);
  if (it == state_.vectors.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

std::uint64_t IvfSqIndex::len() const {
  std::shared_lock lock(mutex_);
  return state_.vectors.size();
}

bool IvfSqIndex::is_trained() const {
  std::shared_lock lock(mutex_);
  return state_.trained;
}

std::size_t IvfSqIndex::list_count() const {
  std::shared_lock lock(mutex_);
  return state_.lists.size();
}

// fn runs under the shared lock, so it must not call insert, remove or a training method, which
// would wait for that lock forever. A span it receives is not protected once this method returns.
void IvfSqIndex::for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, v] : state_.vectors) fn(id, v);
}

}  // namespace zududor::engine::vector
