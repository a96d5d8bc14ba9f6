/*
 * Keeps centroids, posting lists and an id-to-list map in memory in front of a VectorLsmStore,
 * which holds the raw vectors, their codes and the index metadata. Opening rebuilds the lists from
 * the store; a search ranks codes in memory, then re-ranks the best with raw vectors read from the
 * store. An insert picks its list and encodes under a shared lock, writes the store unlocked, then
 * files the entry under the exclusive lock, with `layout_epoch_` telling it whether the lists
 * moved meanwhile. Training shuts out inserts and removals through `train_mutex_` while searches
 * go on over the old lists. Where both mutexes are needed, `train_mutex_` is taken before
 * `mutex_`.
 */
#include "engine/vector/spfresh_lsm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "engine/vector/persistence.h"
#include "engine/vector/utils.h"
#include "util/coding.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::vector {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::vector::spfresh_lsm";
// Four 8-byte integers (list count, then split, merge and compaction counts) and one trained byte
// at offset 32: 4 · 8 + 1 = 33.
constexpr std::size_t kLsmStatsBytes = 33;

using VectorList = std::vector<std::pair<std::uint64_t, std::vector<float>>>;

// An 8-byte count followed by the raw floats, so 3 values take 20 bytes. This is the form in which
// centroids are stored and which `restore` decodes. The copy is skipped for an empty span, whose
// data pointer may be null.
std::string counted_floats(std::span<const float> values) {
  std::string out;
  coding::put_fixed64(out, values.size());
  out.resize(8 + 4 * values.size());
  if (!values.empty()) std::memcpy(out.data() + 8, values.data(), 4 * values.size());
  return out;
}

// Adds an op the batch cannot refuse (short names, counts far below the limits).
void must(TextStatus added) {
  if (!added) LOG_ERROR("[VectorLSM] batch refused an op: {}", added.error());
}

}  // namespace

SpFreshLsmIndex::SpFreshLsmIndex(const SpFreshConfig& config, std::shared_ptr<VectorLsmStore> store,
                                 std::unique_ptr<db::DirectoryLock> lock)
    : config_(config), store_(std::move(store)), dir_lock_(std::move(lock)) {}

SpFreshLsmIndex::~SpFreshLsmIndex() = default;

Result<std::shared_ptr<SpFreshLsmIndex>> SpFreshLsmIndex::create(const SpFreshConfig& config,
                                                                 const std::filesystem::path& dir,
                                                                 std::string_view name, SpFreshLsmOptions options) {
  // Comes before everything else because it bounds `num_sub` to 255, which the narrowing to a
  // one-byte `code_len` below relies on, and because `restore` divides by `dim`.
  if (auto valid = config.validate(); !valid) return fail(DBError::invalid_argument(valid.error()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(DBError::io(ec));
  // Taken before the store is opened and then handed to the index, so the directory stays locked
  // for as long as the index holds it.
  ZUDUDOR_ASSIGN_OR_RETURN(auto lock, db::DirectoryLock::acquire(dir));
  VectorLsmConfig store_config;
  store_config.flush_threshold = options.flush_threshold;
  store_config.dim = static_cast<std::uint32_t>(config.dim);
  store_config.code_len = static_cast<std::uint8_t>(config.pq.num_sub);
  store_config.metric = config.metric;
  store_config.level_file_limit = options.level_file_limit;
  store_config.block_cache_bytes = options.block_cache_bytes;
  ZUDUDOR_ASSIGN_OR_RETURN(auto store, VectorLsmStore::open(dir, std::string(name), store_config));
  std::shared_ptr<SpFreshLsmIndex> index(new SpFreshLsmIndex(config, std::move(store), std::move(lock)));
  // The rebalancer is attached after `restore`, so it is not given an index whose lists are still
  // being filled. `restore` itself takes no lock for the same reason: nobody else has the index
  // yet.
  ZUDUDOR_TRY(index->restore());
  index->store_->set_rebalancer(std::make_shared<RebalancerAdapter>(index));
  return index;
}

// ---- restart ----

Status SpFreshLsmIndex::restore() {
  // Rebuilds the lists from the stored vectors, codes and metadata. Centroids, quantizer and the
  // trained flag are assigned only after their checks, so metadata that does not fit leaves an
  // untrained index that still counts its vectors. Such metadata is logged and reported as
  // success; a failing store read is returned as an error.
  ZUDUDOR_ASSIGN_OR_RETURN(VectorList vectors, store_->scan_all_vectors());
  count_ = vectors.size();
  ZUDUDOR_ASSIGN_OR_RETURN(auto stats, store_->get_meta("spfresh_stats"));
  if (!stats) return {};  // never trained
  const std::size_t dim = config_.dim;
  const auto untrained = [&](std::string why) -> Status {
    LOG_ERROR("[VectorLSM] index {} restarts untrained over its {} vectors: {}", text::debug_str(store_->name()),
              vectors.size(), why);
    return {};
  };
  if (stats->size() < kLsmStatsBytes) return untrained("spfresh_stats is too short");
  const std::uint64_t num_lists = coding::decode_fixed64(stats->data());
  SpFreshCounters counters{coding::decode_fixed64(stats->data() + 8), coding::decode_fixed64(stats->data() + 16),
                           coding::decode_fixed64(stats->data() + 24)};
  counters_ = counters;
  if ((*stats)[32] != 1) return {};
  ZUDUDOR_ASSIGN_OR_RETURN(auto centroid_bytes, store_->get_meta("spfresh_centroids"));
  std::vector<float> centroids = centroid_bytes ? decode_f32_slice(*centroid_bytes) : std::vector<float>();
  // The division comes first because the product can wrap. With dim 4 and no centroids, a stored
  // count of 2^62 would multiply to 0 and match the empty array; 2^62 > 0 / 4 refuses it
  // beforehand.
  if (num_lists == 0 || num_lists > centroids.size() / dim || centroids.size() != num_lists * dim) {
    return untrained(fmt::format("{} centroid values do not make {} lists of dimension {}", centroids.size(), num_lists, dim));
  }
  ZUDUDOR_ASSIGN_OR_RETURN(auto pq_bytes, store_->get_meta("spfresh_pq"));
  std::optional<ProductQuantizer> pq;
  if (pq_bytes) {
    auto decoded = ProductQuantizer::from_bytes(*pq_bytes);
    if (!decoded) return untrained("spfresh_pq: " + decoded.error());
    // Both sizes must agree with the configuration: residuals are built with `dim` floats, and the
    // store was opened with `num_sub` as its code length.
    if (decoded->config().dim != dim || decoded->code_size() != config_.pq.num_sub) {
      return untrained("the stored quantizer does not fit the configuration");
    }
    pq.emplace(std::move(*decoded));
  }
  centroids_ = std::move(centroids);
  trained_ = true;
  postings_.assign(num_lists, PostingList(pq ? pq->code_size() : 0));
  if (!pq) return {};  // trained around given centroids before any quantizer existed
  pq_ = std::move(pq);

  ZUDUDOR_ASSIGN_OR_RETURN(std::vector<LayerCode> codes, store_->scan_all_codes());
  // Points into `codes`, which must therefore stay unchanged while this map is in use.
  std::unordered_map<std::uint64_t, const LayerCode*> code_of;
  code_of.reserve(codes.size());
  for (const LayerCode& c : codes) code_of.emplace(c.id, &c);
  VectorWriteBatch repairs;
  // Walks the vectors, not the codes, so a code whose vector is gone is left out, and each vector
  // ends up in exactly one list. A stored code is reused when its list exists and its length fits;
  // otherwise the vector is assigned and encoded again, and the new code is written back after the
  // loop so that the next restart finds it.
  for (const auto& [id, v] : vectors) {
    const auto found = code_of.find(id);
    std::size_t list;
    if (found != code_of.end() && found->second->cluster_id < num_lists && found->second->code.size() == pq_->code_size()) {
      list = found->second->cluster_id;
      postings_[list].append(id, found->second->code, vector_norm(v));
    } else {
      list = nearest_centroid(centroids_, num_lists, dim, v.data());
      std::vector<std::uint8_t> code = encode_locked(v, list);
      postings_[list].append(id, code, vector_norm(v));
      must(repairs.insert_code(store_->name(), id, static_cast<std::uint32_t>(list), std::move(code)));
    }
    id_to_posting_.emplace(id, static_cast<std::uint32_t>(list));
  }
  if (!repairs.empty()) {
    LOG_WARN("[VectorLSM] index {}: filed {} vectors that had no usable code", text::debug_str(store_->name()),
             repairs.size());
    ZUDUDOR_TRY(store_->apply_batch(repairs));
  }
  return {};
}

// ---- metadata ----

void SpFreshLsmIndex::append_metadata(VectorWriteBatch& batch, std::span<const float> centroids,
                                      const ProductQuantizer* pq, std::uint64_t num_lists,
                                      const SpFreshCounters& counters, bool trained) const {
  // The state comes in as arguments so that `rebuild` can write a new layout before it becomes
  // visible in memory. A null `pq` adds no quantizer entry and leaves any stored one in place. The
  // order of the stats fields must match the offsets 0, 8, 16, 24 and 32 read by `restore`.
  const std::string& name = store_->name();
  must(batch.put_meta(name, "spfresh_config", config_.to_json()));
  if (pq) must(batch.put_meta(name, "spfresh_pq", pq->to_bytes()));
  must(batch.put_meta(name, "spfresh_centroids", counted_floats(centroids)));
  std::string stats;
  coding::put_fixed64(stats, num_lists);
  coding::put_fixed64(stats, counters.split_count);
  coding::put_fixed64(stats, counters.merge_count);
  coding::put_fixed64(stats, counters.compaction_count);
  stats.push_back(trained ? 1 : 0);
  must(batch.put_meta(name, "spfresh_stats", std::move(stats)));
}

// Reads the members, so the caller holds `mutex_` and calls this after it has updated them.
void SpFreshLsmIndex::append_metadata_locked(VectorWriteBatch& batch) const {
  append_metadata(batch, centroids_, pq_ ? &*pq_ : nullptr, postings_.size(), counters_, trained_);
}

Status SpFreshLsmIndex::persist_metadata(std::span<const float> centroids, const ProductQuantizer* pq,
                                         std::uint64_t num_lists, const SpFreshCounters& counters, bool trained) {
  VectorWriteBatch batch;
  append_metadata(batch, centroids, pq, num_lists, counters, trained);
  return store_->apply_batch(batch);
}

// Encodes the difference between the vector and its list's centroid: (3, 5) in a list centred at
// (1, 4) is encoded as (2, 1). The code therefore has meaning only together with that list and
// that centroid. Needs a quantizer, a valid list index and, once the index is shared, `mutex_`
// held.
std::vector<std::uint8_t> SpFreshLsmIndex::encode_locked(std::span<const float> v, std::size_t list) const {
  const std::size_t dim = config_.dim;
  std::vector<float> r(dim);
  residual_to(v.data(), centroid_row(centroids_, dim, list), dim, r.data());
  return *pq_->encode(r);
}

// ---- writes ----

Status SpFreshLsmIndex::insert(std::uint64_t id, std::span<const float> vector) {
  if (vector.size() != config_.dim) return fail(DBError::invalid_argument("vector dimension mismatch"));
  const std::size_t dim = config_.dim;
  // Held to the end of the insert, so no training can replace centroids and quantizer between the
  // encoding and the filing.
  std::shared_lock training(train_mutex_);
  std::optional<std::size_t> list;
  std::vector<std::uint8_t> code;
  std::uint64_t epoch = 0;
  bool lists = false;
  {
    std::shared_lock lock(mutex_);
    lists = uses_lists();
    if (lists) {
      list = nearest_centroid(centroids_, postings_.size(), dim, vector.data());
      code = encode_locked(vector, *list);
      // Remembers which layout the code was made for; it is compared again once the exclusive lock
      // is held.
      epoch = layout_epoch_;
    }
  }
  // Untrained, whether the id is new decides the count: the store is the only record of it.
  bool held = false;
  if (!lists) {
    ZUDUDOR_ASSIGN_OR_RETURN(auto existing, store_->get_vector(id));
    held = existing.has_value();
  }
  VectorWriteBatch batch;
  must(batch.insert_vector(store_->name(), id, {vector.begin(), vector.end()}));
  if (list) must(batch.insert_code(store_->name(), id, static_cast<std::uint32_t>(*list), code));
  // Written before the lists change and with `mutex_` released: a failed write returns with lists
  // and count untouched, and searches can run meanwhile.
  ZUDUDOR_TRY(store_->apply_batch(batch));

  std::unique_lock lock(mutex_);
  if (!lists) {
    if (!held) ++count_;
    return {};
  }
  // A replaced vector's old entry is marked deleted before the new one is appended. In the other
  // order, when both fall into the same list, the mark could hit the new entry. Replacing keeps
  // the count; a new id raises it.
  if (const auto it = id_to_posting_.find(id); it != id_to_posting_.end()) {
    if (it->second < postings_.size()) postings_[it->second].mark_deleted(id);
    id_to_posting_.erase(it);
  } else {
    ++count_;
  }
  if (epoch != layout_epoch_) {
    // A split or a rebalance moved the lists since the code was made: file it afresh, and make
    // the store's code the one in memory (a code-only batch never flushes, so it is safe here).
    list = nearest_centroid(centroids_, postings_.size(), dim, vector.data());
    code = encode_locked(vector, *list);
    ZUDUDOR_TRY(store_->put_code(id, static_cast<std::uint32_t>(*list), code));
  }
  const std::uint64_t threshold = effective_split_threshold(config_.split_threshold, count_, postings_.size());
  PostingList& target = postings_[*list];
  target.append(id, code, vector_norm(vector));
  id_to_posting_[id] = static_cast<std::uint32_t>(*list);
  // The live count is passed by value, which matters because a split appends to `postings_` and
  // can leave `target` dangling.
  maintain_locked(*list, target.live_count, threshold);
  return {};
}

// The caller holds `mutex_` exclusively. Compaction drops deleted entries and so leaves the live
// count, and with it `live_before`, valid for the split test. With a threshold of 100, a list of
// 100 live entries stays whole and one of 101 is split.
void SpFreshLsmIndex::maintain_locked(std::size_t f, std::uint64_t live_before, std::uint64_t threshold) {
  const std::size_t dim = config_.dim;
  if (compaction_due(postings_[f].deleted_count, postings_[f].size(), config_.compact_delete_ratio)) {
    postings_[f].compact();
    ++counters_.compaction_count;
  }
  if (live_before <= threshold) return;
  const std::vector<std::uint64_t> ids = postings_[f].live_ids();
  if (ids.size() < 2) return;
  // The 2-means pass needs the raw vectors, since the lists hold only codes. If they cannot be
  // read, or fewer than two are found, the list stays as it is and the insert still succeeds; a
  // later insert into it can try again.
  auto fetched = store_->get_vectors(ids);
  if (!fetched || fetched->size() < 2) return;
  std::vector<std::span<const float>> rows;
  rows.reserve(fetched->size());
  for (const auto& [id, v] : *fetched) rows.emplace_back(v);
  const TwoWaySplit halves = split_two_ways(rows, dim, config_.max_iter);
  // The first half keeps index `f` and the second takes the next free one. Splitting list 3 of 8
  // gives lists 3 and 8, so no other list is renumbered and its map entries stay right.
  const std::size_t q = postings_.size();
  PostingList a(pq_->code_size());
  PostingList b(pq_->code_size());
  VectorWriteBatch batch;
  std::vector<float> r(dim);
  std::unordered_set<std::uint64_t> moved;
  for (std::size_t i = 0; i < fetched->size(); ++i) {
    const std::uint64_t id = (*fetched)[i].first;
    const bool second = halves.to_second[i] != 0;
    // Both halves get new centroids, so every member is encoded again, including those that stay
    // in list `f`.
    residual_to(rows[i].data(), second ? halves.second.data() : halves.first.data(), dim, r.data());
    std::vector<std::uint8_t> code = *pq_->encode(r);
    (second ? b : a).append(id, code, vector_norm(rows[i]));
    id_to_posting_[id] = static_cast<std::uint32_t>(second ? q : f);
    must(batch.insert_code(store_->name(), id, static_cast<std::uint32_t>(second ? q : f), std::move(code)));
    moved.insert(id);
  }
  // A live member the store no longer holds was deleted there: it leaves the lists for good.
  for (const std::uint64_t id : ids) {
    if (moved.contains(id)) continue;
    id_to_posting_.erase(id);
    if (count_ > 0) --count_;
  }
  // Row i of the centroids must belong to list i. With dim 4, splitting list 3 of 8 overwrites
  // floats 12 to 15 and appends the new row as floats 32 to 35, matching the list pushed below as
  // number 8.
  std::copy(halves.first.begin(), halves.first.end(), centroids_.begin() + static_cast<std::ptrdiff_t>(f * dim));
  centroids_.insert(centroids_.end(), halves.second.begin(), halves.second.end());
  postings_[f] = std::move(a);
  postings_.push_back(std::move(b));
  ++counters_.split_count;
  // Tells an insert that chose its list before this split that its choice and code may be out of
  // date.
  ++layout_epoch_;
  // Goes into the same batch as the moved codes, because those codes refer to the new centroids.
  // It must follow the member updates above, which it reads.
  append_metadata_locked(batch);
  if (auto written = store_->apply_batch(batch); !written) {
    LOG_WARN("[VectorLSM] cannot store the codes of a split of list {}: {}", f, written.error().to_string());
  }
}

Result<bool> SpFreshLsmIndex::remove(std::uint64_t id) {
  std::shared_lock training(train_mutex_);
  std::unique_lock lock(mutex_);
  // Deletions are single-op batches, which never flush: they are written under the lock, so the
  // store and the lists change together.
  if (const auto it = id_to_posting_.find(id); it != id_to_posting_.end()) {
    if (it->second < postings_.size()) postings_[it->second].mark_deleted(id);
    id_to_posting_.erase(it);
    if (count_ > 0) --count_;
    ZUDUDOR_TRY(store_->delete_vector(id));
    return true;
  }
  // While lists are in use the id map is the record of what is held, so an id missing from it is
  // answered without asking the store. Otherwise the store has to be asked.
  if (uses_lists()) return false;
  ZUDUDOR_ASSIGN_OR_RETURN(auto found, store_->get_vector(id));
  if (!found) return false;
  if (count_ > 0) --count_;
  ZUDUDOR_TRY(store_->delete_vector(id));
  return true;
}

// ---- training ----

Status SpFreshLsmIndex::train() {
  // Exclusive for the whole run, so the scanned vectors cannot be outdated by an insert or removal
  // before the new lists are in place.
  std::unique_lock training(train_mutex_);
  ZUDUDOR_TRY(store_->flush());
  ZUDUDOR_ASSIGN_OR_RETURN(VectorList vectors, store_->scan_all_vectors());
  if (vectors.empty()) return fail(DBError::other("cannot train SPFresh on empty index"));
  std::vector<std::span<const float>> rows;
  rows.reserve(vectors.size());
  for (const auto& [id, v] : vectors) rows.emplace_back(v);
  std::vector<float> centroids = kmeans(rows, config_.nlist, config_.dim, config_.max_iter);
  // Taken from the rows that k-means returned, since there can be fewer than `nlist`.
  const std::size_t k = centroids.size() / config_.dim;
  return rebuild(std::move(vectors), std::move(centroids), k);
}

Status SpFreshLsmIndex::train_with_centroids(std::vector<float> centroids) {
  // Integer division drops an incomplete last row: 10 floats with dim 4 give k = 2, and the resize
  // below cuts the array to 8.
  const std::size_t k = centroids.size() / config_.dim;
  if (k == 0) {
    return fail(DBError::invalid_argument(fmt::format("centroids must hold at least one row of {} floats", config_.dim)));
  }
  centroids.resize(k * config_.dim);
  std::unique_lock training(train_mutex_);
  ZUDUDOR_TRY(store_->flush());
  ZUDUDOR_ASSIGN_OR_RETURN(VectorList vectors, store_->scan_all_vectors());
  if (!vectors.empty()) return rebuild(std::move(vectors), std::move(centroids), k);
  // With no vectors there are no residuals to train a quantizer on, so an existing one is kept and
  // the lists start empty. The metadata is written before the members change; if that fails, the
  // index stays as it was.
  std::unique_lock lock(mutex_);
  VectorWriteBatch batch;
  append_metadata(batch, centroids, pq_ ? &*pq_ : nullptr, k, counters_, true);
  ZUDUDOR_TRY(store_->apply_batch(batch));
  centroids_ = std::move(centroids);
  postings_.assign(k, PostingList(pq_ ? pq_->code_size() : 0));
  id_to_posting_.clear();
  trained_ = true;
  ++layout_epoch_;
  return {};
}

// The caller holds `train_mutex_` exclusively. Assignment, quantizer, lists and id map are built
// in locals, written to the store, and then swapped in under `mutex_`. A search therefore sees the
// old layout or the new one, not a mixture, and a failure before the swap leaves memory unchanged.
Status SpFreshLsmIndex::rebuild(VectorList vectors, std::vector<float> centroids, std::size_t k) {
  const std::size_t dim = config_.dim;
  const std::size_t n = vectors.size();
  std::vector<std::size_t> assigned(n);
  std::vector<std::vector<float>> residuals(n, std::vector<float>(dim));
  for (std::size_t i = 0; i < n; ++i) {
    assigned[i] = nearest_centroid(centroids, k, dim, vectors[i].second.data());
    residual_to(vectors[i].second.data(), centroid_row(centroids, dim, assigned[i]), dim, residuals[i].data());
  }
  auto pq = ProductQuantizer::train(config_.pq, residuals);
  if (!pq) return fail(DBError::other(pq.error()));
  std::vector<PostingList> postings(k, PostingList(pq->code_size()));
  std::unordered_map<std::uint64_t, std::uint32_t> id_map;
  id_map.reserve(n);
  VectorWriteBatch batch;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> code = *pq->encode(residuals[i]);
    postings[assigned[i]].append(vectors[i].first, code, vector_norm(vectors[i].second));
    id_map.emplace(vectors[i].first, static_cast<std::uint32_t>(assigned[i]));
    must(batch.insert_code(store_->name(), vectors[i].first, static_cast<std::uint32_t>(assigned[i]), std::move(code)));
  }
  SpFreshCounters counters;
  {
    std::shared_lock lock(mutex_);
    // Training carries the maintenance counts over; it does not reset them.
    counters = counters_;
  }
  // Codes and metadata in one batch: a store reopened after a crash has both or neither.
  append_metadata(batch, centroids, &*pq, k, counters, true);
  ZUDUDOR_TRY(store_->apply_batch(batch));
  std::unique_lock lock(mutex_);
  centroids_ = std::move(centroids);
  postings_ = std::move(postings);
  id_to_posting_ = std::move(id_map);
  pq_.emplace(std::move(*pq));
  count_ = n;
  trained_ = true;
  ++layout_epoch_;
  return {};
}

// Merges the store's files, not the posting lists, which `maintain_locked` compacts. The flush
// comes first so that recent writes take part.
Status SpFreshLsmIndex::compact() {
  ZUDUDOR_TRY(store_->flush());
  return store_->compact();
}

// ---- reads ----

Result<std::vector<Neighbor>> SpFreshLsmIndex::search(std::span<const float> query, std::uint64_t k,
                                                      std::optional<std::uint64_t> nprobe) const {
  if (query.size() != config_.dim) return fail(DBError::invalid_argument("query dimension mismatch"));
  std::vector<Neighbor> results;
  if (k == 0) return results;
  const QueryDistance exact(config_.metric, query);
  std::vector<std::uint64_t> pool;
  {
    std::shared_lock lock(mutex_);
    if (uses_lists()) {
      const std::size_t lists = postings_.size();
      // Clamped to the lists that exist: with 5 lists and nprobe 8, all 5 are probed.
      const std::uint64_t p = std::min<std::uint64_t>(lists, nprobe.value_or(config_.nprobe));
      const std::vector<std::size_t> probed = find_nearest_centroids_topk(centroids_, query, lists, config_.dim, p);
      std::vector<Candidate> candidates;
      score_postings(*pq_, config_.metric, query, centroids_, config_.dim, postings_, probed, candidates);
      // Code distances are approximate, so four times as many candidates are kept for exact
      // scoring: 40 for k = 10. The product saturates because a k of 2^62 would otherwise wrap to
      // 0 and keep none.
      pool = best_candidates(candidates, saturating_mul(4, k));
    } else {
      // The full scan needs nothing that `mutex_` guards, so it is released here and writers do
      // not wait for the scan.
      lock.unlock();
      ZUDUDOR_ASSIGN_OR_RETURN(VectorList all, store_->scan_all_vectors());
      results.reserve(all.size());
      for (const auto& [id, v] : all) results.push_back({id, exact.distance(v.data())});
      sort_by_distance(results);
      if (results.size() > k) results.resize(k);
      return results;
    }
  }
  // Runs after the lock is released. An id removed in the meantime is missing from `found`, so the
  // result can hold fewer than k neighbours.
  ZUDUDOR_ASSIGN_OR_RETURN(VectorList found, store_->get_vectors(pool));
  results.reserve(found.size());
  for (const auto& [id, v] : found) results.push_back({id, exact.distance(v.data())});
  sort_by_distance(results);
  if (results.size() > k) results.resize(k);
  return results;
}

std::uint64_t SpFreshLsmIndex::count() const {
  std::shared_lock lock(mutex_);
  return count_;
}

SpFreshLsmStats SpFreshLsmIndex::stats() const {
  std::shared_lock lock(mutex_);
  return {postings_.size(), counters_, trained_};
}

// Compares memory with the store. Call it with no insert in flight: an insert shares
// `train_mutex_` with this check and writes the store before it updates the count.
TextStatus SpFreshLsmIndex::check_invariants() const {
  std::shared_lock training(train_mutex_);
  std::shared_lock lock(mutex_);
  auto stored = store_->scan_all_vectors();
  if (!stored) return text_error(stored.error().to_string());
  if (count_ != stored->size()) return text_error(fmt::format("count {} but {} vectors stored", count_, stored->size()));
  if (centroids_.size() != postings_.size() * config_.dim) return text_error("centroid rows differ from list count");
  if (!uses_lists()) return {};
  std::unordered_map<std::uint64_t, std::size_t> live_in;
  for (std::size_t p = 0; p < postings_.size(); ++p) {
    const PostingList& list = postings_[p];
    std::uint64_t live = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list.deleted[i]) continue;
      ++live;
      if (!live_in.emplace(list.ids[i], p).second) return text_error(fmt::format("id {} is live twice", list.ids[i]));
    }
    // A list of 5 entries with 2 marked deleted must report 3 live and 2 deleted.
    if (live != list.live_count || list.live_count + list.deleted_count != list.size()) {
      return text_error(fmt::format("list {} counts are off", p));
    }
  }
  for (const auto& [id, v] : *stored) {
    const auto it = live_in.find(id);
    if (it == live_in.end()) return text_error(fmt::format("stored vector {} is in no list", id));
    const auto mapped = id_to_posting_.find(id);
    if (mapped == id_to_posting_.end() || mapped->second != it->second) {
      return text_error(fmt::format("id {} is not mapped to its list", id));
    }
  }
  // The loop above showed that every stored id is live in some list; equal sizes then rule out a
  // live id that the store lacks.
  if (live_in.size() != stored->size()) return text_error("a list holds an id the store does not");
  return {};
}

}  // namespace zududor::engine::vector
