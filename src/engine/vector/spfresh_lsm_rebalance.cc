// The rebalancer's pass over an SpFreshLsmIndex (see RebalancerAdapter in spfresh_lsm.h).
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "engine/vector/spfresh_lsm.h"
#include "engine/vector/utils.h"
#include "util/logging/logging.h"

namespace zududor::engine::vector {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::vector::spfresh_lsm";

// The vectors of a pass: the handed-in records first, the store for members they miss.
class MemberVectors {
 public:
  MemberVectors(std::vector<FlushedVectorRecord>& records, const VectorLsmStore& store) : store_(store) {
    for (FlushedVectorRecord& r : records) known_.insert_or_assign(r.id, std::move(r.vector));
  }
  // The vectors of `ids` that exist, in the order of `ids`; ids the store no longer holds are
  // left out. A store failure is returned.
  Result<std::vector<std::pair<std::uint64_t, const std::vector<float>*>>> get(std::span<const std::uint64_t> ids) {
    std::vector<std::uint64_t> missing;
    for (const std::uint64_t id : ids) {
      if (!known_.contains(id) && !absent_.contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      ZUDUDOR_ASSIGN_OR_RETURN(auto fetched, store_.get_vectors(missing));
      std::unordered_set<std::uint64_t> got;
      for (auto& [id, v] : fetched) {
        got.insert(id);
        known_.emplace(id, std::move(v));
      }
      for (const std::uint64_t id : missing) {
        if (!got.contains(id)) absent_.insert(id);
      }
    }
    std::vector<std::pair<std::uint64_t, const std::vector<float>*>> out;
    out.reserve(ids.size());
    for (const std::uint64_t id : ids) {
      const auto it = known_.find(id);
      if (it != known_.end()) out.emplace_back(id, &it->second);
    }
    return out;
  }

 private:
  const VectorLsmStore& store_;
  std::unordered_map<std::uint64_t, std::vector<float>> known_;
  std::unordered_set<std::uint64_t> absent_;
};

}  // namespace

Result<std::vector<CodeUpdate>> RebalancerAdapter::rebalance(std::vector<FlushedVectorRecord> records) {
  const std::shared_ptr<SpFreshLsmIndex> index = index_.lock();
  if (!index) return fail(DBError::other("SpFreshLsmIndex dropped"));
  // A training replaces every list and writes every code: a pass next to it is pointless, and
  // waiting for it could deadlock (the training flushes the store, which waits for this pass).
  std::shared_lock training(index->train_mutex_, std::try_to_lock);
  if (!training.owns_lock()) return std::vector<CodeUpdate>();
  std::unique_lock lock(index->mutex_);
  return index->rebalance_locked(std::move(records));
}

Result<std::vector<CodeUpdate>> SpFreshLsmIndex::rebalance_locked(std::vector<FlushedVectorRecord> records) {
  if (!uses_lists()) return std::vector<CodeUpdate>();
  const std::size_t dim = config_.dim;
  const std::uint64_t lists_at_start = postings_.size();
  const std::uint64_t split_threshold = effective_split_threshold(config_.split_threshold, count_, lists_at_start);
  const std::uint64_t merge_threshold = config_.merge_threshold != 0 ? config_.merge_threshold
                                        : lists_at_start == 0        ? 0
                                                                     : (count_ / lists_at_start) / 4;
  MemberVectors vectors(records, *store_);
  VectorWriteBatch batch;
  bool changed = false;
  std::vector<float> r(dim);
  // Files `id` (vector v) in list `list` against its current centroid, in memory and in the batch.
  const auto file = [&](PostingList& target, std::size_t list, std::uint64_t id, const std::vector<float>& v) {
    residual_to(v.data(), centroid_row(centroids_, dim, list), dim, r.data());
    std::vector<std::uint8_t> code = *pq_->encode(r);
    target.append(id, code, vector_norm(v));
    id_to_posting_[id] = static_cast<std::uint32_t>(list);
    (void)batch.insert_code(store_->name(), id, static_cast<std::uint32_t>(list), std::move(code));
  };
  // Members the store no longer holds were deleted there: they leave for good.
  const auto forget_missing = [&](std::span<const std::uint64_t> ids, const auto& found) {
    std::unordered_set<std::uint64_t> present;
    for (const auto& [id, v] : found) present.insert(id);
    for (const std::uint64_t id : ids) {
      if (present.contains(id)) continue;
      id_to_posting_.erase(id);
      if (count_ > 0) --count_;
    }
  };

  // Splits, over the lists above the threshold when the pass began.
  std::vector<std::size_t> to_split;
  for (std::size_t p = 0; p < lists_at_start; ++p) {
    if (postings_[p].live_count > split_threshold) to_split.push_back(p);
  }
  for (const std::size_t p : to_split) {
    const std::vector<std::uint64_t> ids = postings_[p].live_ids();
    ZUDUDOR_ASSIGN_OR_RETURN(auto members, vectors.get(ids));
    if (members.size() < 2) continue;
    std::vector<std::span<const float>> rows;
    rows.reserve(members.size());
    for (const auto& [id, v] : members) rows.emplace_back(*v);
    const TwoWaySplit halves = split_two_ways(rows, dim, config_.max_iter);
    const std::size_t q = postings_.size();
    std::copy(halves.first.begin(), halves.first.end(), centroids_.begin() + static_cast<std::ptrdiff_t>(p * dim));
    centroids_.insert(centroids_.end(), halves.second.begin(), halves.second.end());
    PostingList a(pq_->code_size());
    PostingList b(pq_->code_size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (halves.to_second[i]) {
        file(b, q, members[i].first, *members[i].second);
      } else {
        file(a, p, members[i].first, *members[i].second);
      }
    }
    forget_missing(ids, members);
    postings_[p] = std::move(a);
    postings_.push_back(std::move(b));
    ++counters_.split_count;
    changed = true;
  }

  // Merges: small non-empty lists go into the list of the nearest centroid, whose centroid then
  // becomes the mean of all its members and whose members are all re-encoded against it.
  const std::size_t lists = postings_.size();
  std::vector<std::size_t> to_merge;
  for (std::size_t p = 0; p < lists; ++p) {
    const std::uint64_t live = postings_[p].live_count;
    if (live >= 1 && live <= merge_threshold) to_merge.push_back(p);
  }
  std::vector<std::uint8_t> merged(lists, 0);
  for (const std::size_t p : to_merge) {
    if (merged[p]) continue;
    std::size_t target = lists;
    float best = kMaxDistance;
    for (std::size_t t = 0; t < lists; ++t) {
      if (t == p || merged[t]) continue;
      const float d = squared_l2(centroid_row(centroids_, dim, p), centroid_row(centroids_, dim, t), dim);
      if (d < best) {
        best = d;
        target = t;
      }
    }
    if (target == lists) continue;
    std::vector<std::uint64_t> ids = postings_[target].live_ids();
    const std::vector<std::uint64_t> incoming = postings_[p].live_ids();
    ids.insert(ids.end(), incoming.begin(), incoming.end());
    ZUDUDOR_ASSIGN_OR_RETURN(auto members, vectors.get(ids));
    std::vector<float> mean(dim, 0.0f);
    for (const auto& [id, v] : members) {
      for (std::size_t j = 0; j < dim; ++j) mean[j] = mean[j] + (*v)[j];
    }
    if (!members.empty()) {
      const float n = static_cast<float>(members.size());
      for (std::size_t j = 0; j < dim; ++j) centroids_[target * dim + j] = mean[j] / n;
    }
    PostingList rebuilt(pq_->code_size());
    for (const auto& [id, v] : members) file(rebuilt, target, id, *v);
    forget_missing(ids, members);
    postings_[target] = std::move(rebuilt);
    postings_[p] = PostingList(pq_->code_size());
    merged[p] = 1;
    ++counters_.merge_count;
    changed = true;
  }

  // Compaction sweep.
  for (PostingList& list : postings_) {
    if (list.size() == 0 ? config_.compact_delete_ratio <= 0.0f
                         : compaction_due(list.deleted_count, list.size(), config_.compact_delete_ratio)) {
      list.compact();
      ++counters_.compaction_count;
      changed = true;
    }
  }
  if (!changed) return std::vector<CodeUpdate>();
  ++layout_epoch_;
  append_metadata_locked(batch);
  if (auto written = store_->apply_batch(batch); !written) {
    LOG_WARN("[VectorLSM] cannot store the rebalanced codes of {}: {}", store_->name(), written.error().to_string());
  }
  return std::vector<CodeUpdate>();
}

}  // namespace zududor::engine::vector
