/*
 * Keeps a graph's vectors, neighbour lists and codes in hash maps, and turns each change into the
 * writes a caller must persist. An insert scores the stored vectors to pick neighbours, updates
 * the maps, then registers the drawn level in the memory layer. A search takes its start from that
 * layer, walks the neighbour lists with two heaps, and finishes with an exact scan over the raw
 * vectors. Training adds codes that only the walk reads. The pending lock is released before the
 * memory layer is called, and is taken before the sq lock where both are held.
 */
#include "engine/vector/disk_hnsw/index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "engine/graph/edge_merge.h"
#include "util/coding.h"
#include "util/float_order.h"
#include "util/random.h"

namespace zududor::engine::vector::disk_hnsw {

namespace {

using graph::NeighborEditKind;

// Big-endian bytes make the byte order of keys equal the numeric order of ids: 258 becomes 00 00
// 00 00 00 00 01 02, which sorts after 255.
std::string id_key(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

std::string encode_floats(std::span<const float> vector) {
  std::string bytes(vector.size() * sizeof(float), '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &vector[i], sizeof bits);
    coding::encode_fixed32(bytes.data() + 4 * i, bits);
  }
  return bytes;
}

// A (distance, id) pair of the walk; distances order first (NaN last), then ids.
struct Scored {
  float distance;
  std::uint64_t id;
};

// A plain `<` on distances would break the strict ordering that the heap functions need as soon as
// a NaN appears. With the id as tie-break, two different nodes never compare equal.
bool scored_less(const Scored& a, const Scored& b) {
  if (nan_last_less(a.distance, b.distance)) return true;
  if (nan_last_less(b.distance, a.distance)) return false;
  return a.id < b.id;
}

// Heap comparators: `candidates` yields its smallest entry first, `results` its largest.
bool candidate_heap_less(const Scored& a, const Scored& b) { return scored_less(b, a); }
bool result_heap_less(const Scored& a, const Scored& b) { return scored_less(a, b); }

}  // namespace

// The top 53 bits of r scaled by 2^-53 give u in [0, 1), so ln u is negative or minus infinity.
// With m = 16 and u = 0.001 the draw is floor(6.908 / 2.773) = 2; about one node in 16 gets level
// 1 or higher.
std::uint64_t DiskHnswIndex::draw_level() const {
  const std::uint64_t r = random::next_u64();
  const double u = static_cast<double>(r >> 11) * 0x1.0p-53;
  const double level = std::floor(std::log(u) * (-1.0 / std::log(static_cast<double>(config_.m))));
  // Both tests must come before the cast, because converting a NaN or an infinity to an integer is
  // undefined. m = 0 makes the factor zero and ends here; m = 1 makes it infinite and ends at
  // kMaxLevel.
  if (std::isnan(level) || level <= 0) return 0;
  if (level >= static_cast<double>(kMaxLevel)) return kMaxLevel;
  return static_cast<std::uint64_t>(level);
}

void DiskHnswIndex::register_level(std::uint64_t id, std::uint64_t level, const std::vector<float>& vector) {
  if (level == 0) return;
  memory_layer_.insert(id, level, vector, std::vector<std::vector<std::uint64_t>>(level));
}

TextResult<DiskHnswOps> DiskHnswIndex::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != config_.dim) return text_error("vector dimension mismatch");
  const std::uint64_t level = draw_level();
  const std::string key = id_key(id);

  std::vector<std::uint64_t> neighbors;
  {
    // Scoring every stored vector is the slow part, so it runs under a shared lock and searches
    // can go on meanwhile. The exclusive lock below covers only the map updates.
    std::shared_lock lock(pending_mutex_);
    if (!pending_.vectors.empty()) {
      std::vector<Neighbor> scored = brute_force_distances(pending_.vectors, vector, config_.metric);
      sort_by_distance(scored);
      const std::size_t count = std::min<std::uint64_t>(config_.m_max0, scored.size());
      neighbors.reserve(count);
      for (std::size_t i = 0; i < count; ++i) neighbors.push_back(scored[i].id);
    }
  }

  DiskHnswOps ops;
  {
    std::unique_lock lock(pending_mutex_);
    pending_.adjacency.insert_or_assign(id, neighbors);
    pending_.vectors.insert_or_assign(id, vector);
    // Taken inside the pending lock, the same order as in search and restore; the opposite order
    // in one place could deadlock.
    std::shared_lock sq_lock(sq_mutex_);
    if (sq_) {
      std::vector<std::uint8_t> code = sq_->encode(vector);
      ops.sq_puts.emplace_back(key, std::string(code.begin(), code.end()));
      pending_.codes.insert_or_assign(id, std::move(code));
    }
  }
  ops.adj_puts.emplace_back(key, graph::encode_neighbor_list(neighbors));
  ops.vec_puts.emplace_back(key, encode_floats(vector));
  // The reverse edges exist only as merge operands for the database. The neighbours' lists in
  // memory stay as they are, so until a restore loads merged lists, the walk follows edges from a
  // node to those stored before it.
  for (const std::uint64_t neighbor : neighbors) {
    ops.adj_merges.emplace_back(id_key(neighbor), graph::encode_neighbor_edit(NeighborEditKind::Add, id));
  }
  register_level(id, level, vector);
  return ops;
}

DiskHnswOps DiskHnswIndex::remove(std::uint64_t id) {
  const std::string key = id_key(id);
  // The neighbour list is copied before the erase because the Remove merges below are built from
  // it. An unknown id leaves it empty, which gives three deletes and no merges.
  std::vector<std::uint64_t> former;
  {
    std::shared_lock lock(pending_mutex_);
    if (const auto it = pending_.adjacency.find(id); it != pending_.adjacency.end()) former = it->second;
  }
  {
    std::unique_lock lock(pending_mutex_);
    pending_.adjacency.erase(id);
    pending_.vectors.erase(id);
    pending_.codes.erase(id);
  }
  DiskHnswOps ops;
  ops.adj_deletes.push_back(key);
  ops.vec_deletes.push_back(key);
  ops.sq_deletes.push_back(key);
  for (const std::uint64_t neighbor : former) {
    ops.adj_merges.emplace_back(id_key(neighbor), graph::encode_neighbor_edit(NeighborEditKind::Remove, id));
  }
  memory_layer_.remove(id);
  return ops;
}

TextResult<std::vector<Neighbor>> DiskHnswIndex::search(std::span<const float> query, std::uint64_t k,
                                                        std::optional<std::uint64_t> ef) const {
  if (query.size() != config_.dim) return text_error("query dimension mismatch");
  const std::uint64_t ef0 = ef.value_or(config_.ef_search);
  // Runs before the pending lock is taken, so the start node may be removed in between. The walk
  // then finds no adjacency for it, and the re-scoring below drops it for want of a vector.
  const std::optional<std::pair<std::uint64_t, float>> start = memory_layer_.greedy_descent(query, config_.metric);

  std::shared_lock lock(pending_mutex_);
  if (!start && pending_.adjacency.empty()) return std::vector<Neighbor>{};
  // The walk keeps at least k results even when the caller's ef is smaller: ef 64 with k 100 gives
  // a pool of 100.
  const std::uint64_t pool = std::max(ef0, k);

  std::unordered_set<std::uint64_t> visited;
  std::vector<Scored> candidates;  // heap: smallest first
  std::vector<Scored> results;     // heap: largest first
  const auto push = [&](Scored entry) {
    candidates.push_back(entry);
    std::push_heap(candidates.begin(), candidates.end(), candidate_heap_less);
    results.push_back(entry);
    std::push_heap(results.begin(), results.end(), result_heap_less);
  };
  if (start) {
    visited.insert(start->first);
    push({start->second, start->first});
  } else {
    // With no node on an upper level, whichever node the hash map lists first serves as the start.
    // The choice cannot change which distances are returned, since the scan at the end covers all
    // stored vectors.
    const std::uint64_t seed = pending_.adjacency.begin()->first;
    if (const auto it = pending_.vectors.find(seed); it != pending_.vectors.end()) {
      visited.insert(seed);
      push({config_.metric.distance(query, it->second), seed});
    }
  }

  std::shared_lock sq_lock(sq_mutex_);
  const auto worst = [&] {
    return results.empty() ? std::numeric_limits<float>::max() : results.front().distance;
  };
  std::vector<float> decoded;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), candidate_heap_less);
    const Scored current = candidates.back();
    candidates.pop_back();
    // Candidates come out nearest first, so once the pool is full and the nearest is beyond the
    // worst result, the rest are too. With a pool of 2 holding distances 1 and 3, a candidate at 4
    // ends the walk.
    if (current.distance > worst() && results.size() >= pool) break;
    const auto adjacency = pending_.adjacency.find(current.id);
    if (adjacency == pending_.adjacency.end()) continue;
    for (const std::uint64_t neighbor : adjacency->second) {
      // Marked on first sight, before scoring, so cycles end and no node enters the heaps twice.
      if (!visited.insert(neighbor).second) continue;
      float d;
      const auto code = sq_ ? pending_.codes.find(neighbor) : pending_.codes.end();
      if (code != pending_.codes.end()) {
        decoded = sq_->decode(code->second);
        d = config_.metric.distance(query, decoded);
      } else if (const auto vector = pending_.vectors.find(neighbor); vector != pending_.vectors.end()) {
        d = config_.metric.distance(query, vector->second);
      } else {
        // Neighbour lists in memory can still name a removed node, because remove erases only that
        // node's own entries.
        continue;
      }
      // A NaN distance fails the first test, so it enters only while the pool has room.
      if (worst() > d || results.size() < pool) {
        push({d, neighbor});
        if (results.size() > pool) {
          std::pop_heap(results.begin(), results.end(), result_heap_less);
          results.pop_back();
        }
      }
    }
  }

  // The walk's results re-scored exactly in their storage order, then every other node.
  std::vector<Neighbor> hits;
  hits.reserve(pending_.vectors.size());
  std::unordered_set<std::uint64_t> emitted;
  // Walk distances may come from decoded codes, which are approximate, so they are replaced by
  // distances to the raw vectors here. With 1000 stored nodes and 64 walk results, this loop adds
  // 64 hits and the next one the other 936.
  for (const Scored& entry : results) {
    const auto vector = pending_.vectors.find(entry.id);
    if (vector == pending_.vectors.end() || !emitted.insert(entry.id).second) continue;
    hits.push_back({entry.id, config_.metric.distance(query, vector->second)});
  }
  for (const auto& [id, vector] : pending_.vectors) {
    if (!emitted.contains(id)) hits.push_back({id, config_.metric.distance(query, vector)});
  }
  sort_by_distance(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Works on a copy of the vectors, so the slow training holds no lock. On a first training the
// codes go in before `sq_` is set, and the walk ignores codes until then. A new node inserted
// meanwhile has no code and is measured by its raw vector.
void DiskHnswIndex::train_sq() {
  std::vector<std::pair<std::uint64_t, std::vector<float>>> stored;
  {
    std::shared_lock lock(pending_mutex_);
    stored.assign(pending_.vectors.begin(), pending_.vectors.end());
  }
  if (stored.empty()) return;
  std::vector<std::vector<float>> data;
  data.reserve(stored.size());
  for (const auto& [id, vector] : stored) data.push_back(vector);
  auto quantizer = ScalarQuantizer::train(config_.dim, config_.metric, data);
  if (!quantizer) return;  // only refuses empty data, which cannot reach here
  {
    std::unique_lock lock(pending_mutex_);
    for (const auto& [id, vector] : stored) pending_.codes.insert_or_assign(id, quantizer->encode(vector));
  }
  std::unique_lock lock(sq_mutex_);
  sq_ = std::move(*quantizer);
}

// Takes the neighbour list as given instead of scoring. The level is drawn afresh because insert's
// writes do not record it, so the entry point can differ after a reopen.
TextStatus DiskHnswIndex::restore(std::uint64_t id, std::vector<float> vector, std::vector<std::uint64_t> neighbors) {
  if (vector.size() != config_.dim) return text_error("vector dimension mismatch");
  const std::uint64_t level = draw_level();
  {
    std::unique_lock lock(pending_mutex_);
    pending_.adjacency.insert_or_assign(id, std::move(neighbors));
    pending_.vectors.insert_or_assign(id, vector);
    std::shared_lock sq_lock(sq_mutex_);
    if (sq_) pending_.codes.insert_or_assign(id, sq_->encode(vector));
  }
  register_level(id, level, vector);
  return {};
}

std::optional<std::vector<float>> DiskHnswIndex::get_vector(std::uint64_t id) const {
  std::shared_lock lock(pending_mutex_);
  const auto it = pending_.vectors.find(id);
  if (it == pending_.vectors.end()) return std::nullopt;
  return it->second;
}

// Insert, restore and remove change adjacency and vectors under one exclusive lock, so this also
// equals the number of stored vectors.
std::uint64_t DiskHnswIndex::pending_count() const {
  std::shared_lock lock(pending_mutex_);
  return pending_.adjacency.size();
}

bool DiskHnswIndex::is_sq_trained() const {
  std::shared_lock lock(sq_mutex_);
  return sq_.has_value();
}

// Moves member by member because the two structs declare their lists in different orders; a
// positional initialisation would mix up lists of the same type.
GraphVectorOps to_graph_ops(DiskHnswOps ops) {
  GraphVectorOps out;
  out.adj_puts = std::move(ops.adj_puts);
  out.adj_deletes = std::move(ops.adj_deletes);
  out.adj_merges = std::move(ops.adj_merges);
  out.vec_puts = std::move(ops.vec_puts);
  out.vec_deletes = std::move(ops.vec_deletes);
  out.sq_puts = std::move(ops.sq_puts);
  out.sq_deletes = std::move(ops.sq_deletes);
  return out;
}

}  // namespace zududor::engine::vector::disk_hnsw
