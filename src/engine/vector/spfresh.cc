/*
 * Keeps the vectors in full and, once trained, also files a code for each in a list around a
 * centroid, so that a search scores only the lists nearest the query and re-scores their best
 * entries exactly. List index p names both row p of centroids_ and postings_[p], and
 * id_to_posting_ leads from an id to p; these change together with vectors_ under mutex_, held
 * shared by readers and exclusively by writers. An insert may go on to compact or split the list
 * it touched. unlink, maintain and split take no lock themselves and rely on the caller's.
 */
#include "engine/vector/spfresh.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "engine/vector/distance.h"

namespace zududor::engine::vector {

TextResult<std::unique_ptr<SpFreshIndex>> SpFreshIndex::create(const SpFreshConfig& config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  return std::unique_ptr<SpFreshIndex>(new SpFreshIndex(config));
}

// ---- training ----

TextStatus SpFreshIndex::train() {
  // Held to the end: the rows are views into vectors_, which must not change until the last entry
  // is appended.
  std::unique_lock lock(mutex_);
  if (vectors_.empty()) return text_error("cannot train SPFresh on empty index");
  const std::size_t dim = config_.dim;
  std::vector<std::uint64_t> ids;
  std::vector<std::span<const float>> rows;
  ids.reserve(vectors_.size());
  rows.reserve(vectors_.size());
  for (const auto& [id, v] : vectors_) {
    ids.push_back(id);
    rows.emplace_back(v);
  }
  std::vector<float> centroids = kmeans(rows, config_.nlist, dim, config_.max_iter);
  const std::size_t k = centroids.size() / dim;
  std::vector<std::size_t> assigned(rows.size());
  std::vector<std::vector<float>> residuals(rows.size(), std::vector<float>(dim));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    assigned[i] = nearest_centroid(centroids, k, dim, rows[i].data());
    // The quantizer learns and codes offsets from the list's centroid. A code therefore makes
    // sense only beside that centroid, and an entry cannot change lists without being encoded
    // again.
    residual_to(rows[i].data(), centroid_row(centroids, dim, assigned[i]), dim, residuals[i].data());
  }
  auto pq = ProductQuantizer::train(config_.pq, residuals);
  if (!pq) return std::unexpected(pq.error());
  std::vector<PostingList> postings(k, PostingList(pq->code_size()));
  std::unordered_map<std::uint64_t, std::uint32_t> id_map;
  id_map.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // encode cannot fail here: the training above succeeded on residuals of this same length.
    postings[assigned[i]].append(ids[i], *pq->encode(residuals[i]), vector_norm(rows[i]));
    id_map.emplace(ids[i], static_cast<std::uint32_t>(assigned[i]));
  }
  // Nothing before this point touched the index, so a failed training leaves the earlier state in
  // use. The lists are rebuilt from vectors_ alone, which drops entries marked deleted and lists
  // added by splits.
  centroids_ = std::move(centroids);
  postings_ = std::move(postings);
  id_to_posting_ = std::move(id_map);
  pq_.emplace(std::move(*pq));
  trained_ = true;
  return {};
}

// ---- writes ----

void SpFreshIndex::unlink(std::uint64_t id) {
  const auto it = id_to_posting_.find(id);
  if (it == id_to_posting_.end()) return;
  // The map is the only way from an id to its list, so the entry is marked before its map row is
  // erased. Marking leaves the entry in place until a compaction, a split or a retraining drops
  // it.
  if (it->second < postings_.size()) postings_[it->second].mark_deleted(id);
  id_to_posting_.erase(it);
}

TextStatus SpFreshIndex::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != config_.dim) return text_error("vector dimension mismatch");
  std::unique_lock lock(mutex_);
  // An id that is replaced must lose its old entry first, or it would be live twice.
  unlink(id);
  if (!uses_lists()) {
    vectors_.insert_or_assign(id, std::move(vector));
    return {};
  }
  const std::size_t dim = config_.dim;
  const std::uint64_t threshold = effective_split_threshold(config_.split_threshold, vectors_.size(), postings_.size());
  const std::size_t f = nearest_centroid(centroids_, postings_.size(), dim, vector.data());
  std::vector<float> r(dim);
  residual_to(vector.data(), centroid_row(centroids_, dim, f), dim, r.data());
  postings_[f].append(id, *pq_->encode(r), vector_norm(vector));
  id_to_posting_[id] = static_cast<std::uint32_t>(f);
  const std::uint64_t live = postings_[f].live_count;
  // Stored before the split, which reads the vectors of the list's live entries.
  vectors_.insert_or_assign(id, std::move(vector));
  maintain(f, live, threshold);
  return {};
}

void SpFreshIndex::maintain(std::size_t f, std::uint64_t live_before, std::uint64_t threshold) {
  PostingList& list = postings_[f];
  // Reached only through an insert into this list. remove just marks entries, so they stay until
  // the next insert lands here or the index is retrained.
  if (compaction_due(list.deleted_count, list.size(), config_.compact_delete_ratio)) {
    list.compact();
    ++counters_.compaction_count;
  }
  // The count already includes the new entry: with a threshold of 100, the 101st live entry causes
  // the split. split appends to postings_, which may move the lists in memory, so the reference
  // above must not be used afterwards.
  if (live_before > threshold) split(f);
}

void SpFreshIndex::split(std::size_t f) {
  const std::size_t dim = config_.dim;
  const std::vector<std::uint64_t> ids = postings_[f].live_ids();
  std::vector<std::uint64_t> members;
  std::vector<std::span<const float>> rows;
  for (const std::uint64_t id : ids) {
    const auto it = vectors_.find(id);
    if (it == vectors_.end()) continue;
    members.push_back(id);
    rows.emplace_back(it->second);
  }
  if (rows.size() < 2) return;
  const TwoWaySplit halves = split_two_ways(rows, dim, config_.max_iter);
  // The index the new list gets from push_back below; the first half keeps f. With 8 lists q is 8,
  // and no other list changes its index, so the map rows of the other lists stay valid.
  const std::size_t q = postings_.size();
  PostingList a(pq_->code_size());
  PostingList b(pq_->code_size());
  std::vector<float> r(dim);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const bool second = halves.to_second[i] != 0;
    // Both halves have new centroids, so the entries staying in f are encoded again too; the
    // quantizer itself is kept.
    residual_to(rows[i].data(), second ? halves.second.data() : halves.first.data(), dim, r.data());
    (second ? b : a).append(members[i], *pq_->encode(r), vector_norm(rows[i]));
    id_to_posting_[members[i]] = static_cast<std::uint32_t>(second ? q : f);
  }
  // Row f is overwritten and row q appended, in step with postings_: with dim 4, f 2 and 8 lists,
  // floats 8 to 11 change and 32 to 35 are added.
  std::copy(halves.first.begin(), halves.first.end(), centroids_.begin() + static_cast<std::ptrdiff_t>(f * dim));
  centroids_.insert(centroids_.end(), halves.second.begin(), halves.second.end());
  postings_[f] = std::move(a);
  postings_.push_back(std::move(b));
  ++counters_.split_count;
}

bool SpFreshIndex::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  // vectors_ decides whether the id exists, because before training no id has a map row.
  if (vectors_.erase(id) == 0) return false;
  unlink(id);
  return true;
}

// ---- reads ----

TextResult<std::vector<Neighbor>> SpFreshIndex::search(std::span<const float> query, std::uint64_t k,
                                                       std::optional<std::uint64_t> nprobe) const {
  if (query.size() != config_.dim) return text_error("query dimension mismatch");
  std::shared_lock lock(mutex_);
  std::vector<Neighbor> results;
  if (k == 0) return results;
  if (!uses_lists()) {
    results = brute_force_distances(vectors_, query, config_.metric);
    sort_by_distance(results);
    if (results.size() > k) results.resize(k);
    return results;
  }
  const std::size_t dim = config_.dim;
  const std::size_t lists = postings_.size();
  const std::uint64_t p = std::min<std::uint64_t>(lists, nprobe.value_or(config_.nprobe));
  const std::vector<std::size_t> probed = find_nearest_centroids_topk(centroids_, query, lists, dim, p);
  std::vector<Candidate> candidates;
  score_postings(*pq_, config_.metric, query, centroids_, dim, postings_, probed, candidates);
  // Code distances are approximate, so up to four times k entries are re-scored: 40 for a k of 10.
  // The multiplication saturates because a k of 2^62 would otherwise wrap to 0.
  const std::vector<std::uint64_t> pool = best_candidates(candidates, saturating_mul(4, k));
  const QueryDistance exact(config_.metric, query);
  results.reserve(pool.size());
  for (const std::uint64_t id : pool) {
    const auto it = vectors_.find(id);
    if (it != vectors_.end()) results.push_back({id, exact.distance(it->second.data())});
  }
  sort_by_distance(results);
  if (results.size() > k) results.resize(k);
  return results;
}

std::optional<std::vector<float>> SpFreshIndex::get_vector(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  const auto it = vectors_.find(id);
  if (it == vectors_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t SpFreshIndex::len() const {
  std::shared_lock lock(mutex_);
  return vectors_.size();
}

bool SpFreshIndex::is_trained() const {
  std::shared_lock lock(mutex_);
  return trained_;
}

std::uint64_t SpFreshIndex::num_lists() const {
  std::shared_lock lock(mutex_);
  return postings_.size();
}

SpFreshCounters SpFreshIndex::counters() const {
  std::shared_lock lock(mutex_);
  return counters_;
}

void SpFreshIndex::for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const {
  std::shared_lock lock(mutex_);
  // fn runs under the shared lock: calling insert, remove or train from it would wait on itself,
  // and the span must not be kept after the call.
  for (const auto& [id, v] : vectors_) fn(id, v);
}

TextStatus SpFreshIndex::check_invariants() const {
  std::shared_lock lock(mutex_);
  if (centroids_.size() != postings_.size() * config_.dim) return text_error("centroid rows differ from list count");
  std::unordered_map<std::uint64_t, std::size_t> live_in;
  for (std::size_t p = 0; p < postings_.size(); ++p) {
    const PostingList& list = postings_[p];
    std::uint64_t live = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list.deleted[i]) continue;
      ++live;
      if (!live_in.emplace(list.ids[i], p).second) return text_error(fmt::format("id {} is live twice", list.ids[i]));
      if (!vectors_.contains(list.ids[i])) return text_error(fmt::format("live id {} has no vector", list.ids[i]));
    }
    if (live != list.live_count || list.live_count + list.deleted_count != list.size()) {
      return text_error(fmt::format("list {} counts are off", p));
    }
  }
  for (const auto& [id, p] : id_to_posting_) {
    const auto it = live_in.find(id);
    if (it == live_in.end() || it->second != p) return text_error(fmt::format("id {} is not live in list {}", id, p));
  }
  // Each map row has matched a live entry of its own, so equal sizes leave no live entry without a
  // row.
  if (live_in.size() != id_to_posting_.size()) return text_error("a live entry is missing from the id map");
  // Live ids were all found in vectors_, so equal sizes mean the same set. Without lists, vectors
  // need no entries.
  if (uses_lists() && live_in.size() != vectors_.size()) return text_error("a held vector has no live entry");
  return {};
}

// ---- snapshots ----

SpFreshSnapshot SpFreshIndex::snapshot_for_persist() const {
  std::shared_lock lock(mutex_);
  SpFreshSnapshot s;
  s.config = config_;
  s.trained = trained_;
  s.centroids = centroids_;
  s.num_lists = postings_.size();
  if (pq_) s.pq_bytes = pq_->to_bytes();
  for (std::size_t p = 0; p < postings_.size(); ++p) {
    const PostingList& list = postings_[p];
    // An empty list keeps its number through num_lists and its centroid row: with entries in lists
    // 0 and 2 of 3, postings names 0 and 2 only.
    if (list.live_count == 0) continue;
    std::vector<PostingEntry> entries;
    entries.reserve(list.live_count);
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Deleted entries are not saved, and neither are norms, which from_snapshot computes again
      // from the vectors.
      if (list.deleted[i]) continue;
      const auto code = list.code(i);
      entries.push_back({list.ids[i], {code.begin(), code.end()}});
    }
    s.postings.emplace_back(static_cast<std::uint32_t>(p), std::move(entries));
  }
  s.id_map.reserve(id_to_posting_.size());
  for (const auto& [id, p] : id_to_posting_) s.id_map.emplace_back(id, p);
  s.vectors.reserve(vectors_.size());
  for (const auto& [id, v] : vectors_) s.vectors.emplace_back(id, v);
  s.counters = counters_;
  return s;
}

TextResult<std::unique_ptr<SpFreshIndex>> SpFreshIndex::from_snapshot(SpFreshSnapshot s) {
  const auto corrupt = [](std::string what) { return text_error("Corruption: " + what); };
  if (auto valid = s.config.validate(); !valid) return corrupt("invalid SPFresh configuration: " + valid.error());
  const std::size_t dim = s.config.dim;
  std::unique_ptr<SpFreshIndex> index(new SpFreshIndex(s.config));
  index->vectors_.reserve(s.vectors.size());
  for (auto& [id, v] : s.vectors) {
    if (v.size() != dim) return corrupt(fmt::format("vector {} has {} components, the index {}", id, v.size(), dim));
    index->vectors_.insert_or_assign(id, std::move(v));
  }
  index->counters_ = s.counters;
  if (!s.trained) return index;

  // The division bounds num_lists first, so a damaged count cannot make the product wrap and match
  // by chance.
  if (s.num_lists > s.centroids.size() / dim || s.centroids.size() != s.num_lists * dim) {
    return corrupt(fmt::format("{} centroid values do not make {} lists of dimension {}", s.centroids.size(),
                               s.num_lists, dim));
  }
  std::optional<ProductQuantizer> pq;
  if (s.pq_bytes) {
    // A quantizer that does not decode is no error: pq stays empty and the vectors are still
    // recovered.
    if (auto decoded = ProductQuantizer::from_bytes(*s.pq_bytes)) pq.emplace(std::move(*decoded));
  }
  // Without a usable quantizer or any list nothing can be encoded: untrained over the same vectors.
  if (!pq || s.num_lists == 0) return index;
  // The unchecked encode further down needs this dimension to match.
  if (pq->config().dim != dim || pq->code_size() > kMaxSpFreshCodeBytes) {
    return corrupt(fmt::format("quantizer of dimension {} and {} subspaces for an index of dimension {}",
                               pq->config().dim, pq->code_size(), dim));
  }
  // The saved map is only range-checked. The map in use is built anew from the entries, so the two
  // cannot disagree.
  for (const auto& [id, p] : s.id_map) {
    if (p >= s.num_lists) return corrupt(fmt::format("id map names list {} of {}", p, s.num_lists));
  }
  std::vector<PostingList> postings(s.num_lists, PostingList(pq->code_size()));
  std::unordered_map<std::uint64_t, std::uint32_t> id_map;
  for (const auto& [p, entries] : s.postings) {
    if (p >= s.num_lists) return corrupt(fmt::format("posting index {} is out of range ({} lists)", p, s.num_lists));
    for (const PostingEntry& e : entries) {
      if (e.code.size() != pq->code_size()) {
        return corrupt(fmt::format("code of {} bytes in list {}, the quantizer makes {}", e.code.size(), p,
                                   pq->code_size()));
      }
      const auto v = index->vectors_.find(e.id);
      // An entry without a vector, or a second entry of an id, would be found by no search or
      // twice: leave it out.
      if (v == index->vectors_.end() || !id_map.emplace(e.id, p).second) continue;
      postings[p].append(e.id, e.code, vector_norm(v->second));
    }
  }
  // A held vector without an entry would be invisible to search: file it in its nearest list.
  std::vector<float> r(dim);
  for (const auto& [id, v] : index->vectors_) {
    if (id_map.contains(id)) continue;
    const std::size_t f = nearest_centroid(s.centroids, s.num_lists, dim, v.data());
    residual_to(v.data(), centroid_row(s.centroids, dim, f), dim, r.data());
    postings[f].append(id, *pq->encode(r), vector_norm(v));
    id_map.emplace(id, static_cast<std::uint32_t>(f));
  }
  index->centroids_ = std::move(s.centroids);
  index->postings_ = std::move(postings);
  index->id_to_posting_ = std::move(id_map);
  index->pq_ = std::move(pq);
  // Set last, and without a lock, because no other thread can hold the index yet; the earlier
  // successful returns leave it untrained.
  index->trained_ = true;
  return index;
}

}  // namespace zududor::engine::vector
