/*
 * Keeps vectors in memory and, once trained, groups them into posting lists by nearest k-means
 * centroid, with a product-quantized code of each residual. Until then insert just holds the
 * vector and search scans all nodes by exact L2 distance. After train, search probes the nearest
 * lists, ranks by code and re-ranks the best by exact distance. insert and remove also return the
 * key writes that mirror the change. Code that holds several locks takes them in the order
 * centroids, quantizer, nodes, postings, deleted; keep to it to avoid deadlock.
 */
#include "engine/vector/disk_hnsw/backend_spfresh.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/vector/utils.h"
#include "util/coding.h"
#include "util/logging/logging.h"

namespace zududor::engine::vector::disk_hnsw {

namespace {

constexpr std::string_view kLogTarget = "zududor::engine::vector::disk_hnsw";
constexpr std::size_t kKmeansPasses = 20;
// With 256 centroids an index runs from 0 to 255 and fits the one-byte elements of a code.
constexpr std::size_t kPqCentroids = 256;
constexpr std::size_t kPqPasses = 20;

std::string id_key(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

// Big-endian parts make byte order equal numeric order, so the keys of one posting lie together,
// sorted by id. Posting 2 with id 5 gives the 12 bytes 00000002 0000000000000005.
std::string posting_key(std::uint32_t posting, std::uint64_t id) {
  std::string key;
  coding::put_fixed32_be(key, posting);
  coding::put_fixed64_be(key, id);
  return key;
}

std::uint64_t at_least_one(std::uint64_t value) { return value == 0 ? 1 : value; }

}  // namespace

// Zero counts are raised to 1, so there is at least one posting list and one probe by default. A
// metric byte that from_byte does not know falls back to L2.
SpFreshBackend::SpFreshBackend(const GraphEngineConfig& config)
    : dim_(config.dim),
      nlist_(at_least_one(config.nlist)),
      nprobe_(at_least_one(config.nprobe)),
      pq_num_sub_(at_least_one(config.pq_num_sub)),
      metric_(DistanceMetric::from_byte(config.metric).value_or(DistanceMetric::L2)),
      postings_(nlist_) {}

std::string SpFreshBackend::encode_f32_vec(std::span<const float> vector) {
  std::string bytes(4 * vector.size(), '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits;
    // memcpy takes the float's exact bit pattern without breaking aliasing rules.
    std::memcpy(&bits, &vector[i], 4);
    coding::encode_fixed32(bytes.data() + 4 * i, bits);
  }
  return bytes;
}

// Centroids lie row after row in one flat array of dim_ floats each. With less than one full row
// the answer is row 0.
std::size_t SpFreshBackend::nearest_row(const std::vector<float>& centroids, std::span<const float> vector) const {
  if (centroids.size() < dim_) return 0;
  return nearest_centroid(centroids, centroids.size() / dim_, dim_, vector.data());
}

std::vector<float> SpFreshBackend::residual(const std::vector<float>& centroids, std::size_t row,
                                            std::span<const float> vector) const {
  std::vector<float> out(vector.begin(), vector.end());
  // A row beyond the array leaves the vector as it is. With dim_ 4 and 8 floats, rows 0 and 1
  // exist, and row 2 would need 12.
  if ((row + 1) * dim_ > centroids.size()) return out;
  for (std::size_t j = 0; j < dim_; ++j) out[j] -= centroids[row * dim_ + j];
  return out;
}

TextResult<GraphVectorOps> SpFreshBackend::insert(std::uint64_t id, std::vector<float> vector) {
  if (vector.size() != dim_) return text_error("vector dimension mismatch");
  GraphVectorOps ops;
  // Both shared locks last until return, so train cannot replace the centroids or the quantizer
  // while the row and code are worked out.
  std::shared_lock centroids_lock(centroids_mutex_);
  std::shared_lock pq_lock(pq_mutex_);
  // Encoded now because the vector is moved into its node below.
  std::string encoded = encode_f32_vec(vector);
  if (!centroids_.empty() && pq_) {
    const std::size_t row = nearest_row(centroids_, vector);
    auto code = pq_->encode(residual(centroids_, row, vector));
    if (!code) return std::unexpected(std::move(code).error());
    const auto posting = static_cast<std::uint32_t>(row);
    ops.adj_puts.emplace_back(posting_key(posting, id), std::string(code->begin(), code->end()));
    std::optional<std::uint32_t> earlier;
    {
      std::unique_lock lock(nodes_mutex_);
      auto& entry = nodes_[id];
      // On a repeated insert the id must leave its earlier list, or search would meet it twice. An
      // entry stored before training has an empty code and a placeholder posting of 0, so it has
      // no list to leave.
      if (!entry.code.empty()) earlier = entry.posting;
      entry = {std::move(*code), std::move(vector), posting};
    }
    {
      std::unique_lock lock(postings_mutex_);
      if (earlier && *earlier < postings_.size()) std::erase(postings_[*earlier], id);
      if (row < postings_.size()) postings_[row].push_back(id);
    }
  } else {
    std::unique_lock lock(nodes_mutex_);
    nodes_.insert_or_assign(id, PendingEntry{{}, std::move(vector), 0});
  }
  {
    std::unique_lock lock(deleted_mutex_);
    // Without this, an id that was removed and inserted again would still be skipped by search.
    deleted_.erase(id);
  }
  ops.vec_puts.emplace_back(id_key(id), std::move(encoded));
  return ops;
}

GraphVectorOps SpFreshBackend::remove(std::uint64_t id) {
  GraphVectorOps ops;
  std::optional<PendingEntry> held;
  {
    std::unique_lock lock(nodes_mutex_);
    // Extracting the node hands over its posting number, which is needed to find the list and
    // build the key after the nodes lock is released.
    if (auto node = nodes_.extract(id)) held = std::move(node.mapped());
  }
  if (held) {
    std::unique_lock lock(postings_mutex_);
    if (held->posting < postings_.size()) std::erase(postings_[held->posting], id);
    ops.adj_deletes.push_back(posting_key(held->posting, id));
  }
  // Issued even when the id is not held in memory, so a vector that exists only in storage is
  // deleted as well.
  ops.vec_deletes.push_back(id_key(id));
  std::unique_lock lock(deleted_mutex_);
  deleted_.insert(id);
  return ops;
}

TextResult<std::vector<Neighbor>> SpFreshBackend::search(std::span<const float> query, std::uint64_t k,
                                                         std::optional<std::uint64_t> ef) {
  if (query.size() != dim_) return text_error("query dimension mismatch");
  std::shared_lock centroids_lock(centroids_mutex_);
  std::shared_lock pq_lock(pq_mutex_);
  std::vector<Neighbor> hits;
  if (!centroids_.empty() && pq_) {
    const std::size_t rows = centroids_.size() / dim_;
    // ef, when given, replaces the default number of lists to probe, capped at the number of
    // centroids: ef 20 with 8 rows probes 8.
    const std::size_t probes = std::min<std::uint64_t>(rows, ef.value_or(nprobe_));
    const std::vector<std::size_t> probed = find_nearest_centroids_topk(centroids_, query, rows, dim_, probes);
    std::shared_lock nodes_lock(nodes_mutex_);
    std::shared_lock postings_lock(postings_mutex_);
    std::shared_lock deleted_lock(deleted_mutex_);
    std::vector<Neighbor> approximate;
    for (const std::size_t row : probed) {
      if (row >= postings_.size()) continue;
      // Codes describe residuals from their own centroid, so the query needs a new residual and
      // distance table for each probed row.
      auto table = pq_->build_distance_table(residual(centroids_, row, query));
      if (!table) return std::unexpected(std::move(table).error());
      for (const std::uint64_t id : postings_[row]) {
        if (deleted_.contains(id)) continue;
        const auto node = nodes_.find(id);
        // An entry with no code cannot be scored against the table.
        if (node == nodes_.end() || node->second.code.empty()) continue;
        approximate.push_back({id, pq_->table_distance(*table, node->second.code)});
      }
    }
    sort_by_distance(approximate);
    // Code distances are approximate, so twice k candidates go on to the exact pass: for k = 10,
    // up to 20 are kept. The saturating product stops a huge k from wrapping to a small number.
    approximate.resize(std::min<std::size_t>(approximate.size(), saturating_mul(2, k)));
    for (const Neighbor& candidate : approximate) {
      const auto node = nodes_.find(candidate.id);
      if (node != nodes_.end()) hits.push_back({candidate.id, metric_.distance(query, node->second.vector)});
    }
  } else {
    std::shared_lock nodes_lock(nodes_mutex_);
    std::shared_lock deleted_lock(deleted_mutex_);
    for (const auto& [id, node] : nodes_) {
      if (!deleted_.contains(id)) hits.push_back({id, DistanceMetric(DistanceMetric::L2).distance(query, node.vector)});
    }
  }
  sort_by_distance(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Works in two phases: it learns centroids and quantizer under a shared nodes lock, then reassigns
// every node under exclusive locks. With no nodes it returns and the trained flag stays as it was.
void SpFreshBackend::train() {
  std::vector<float> centroids;
  std::optional<ProductQuantizer> quantizer;
  {
    // Held for the whole phase because data holds spans into the nodes' vectors. It has to end
    // before the exclusive lock below, since a shared lock cannot be upgraded in place.
    std::shared_lock lock(nodes_mutex_);
    if (nodes_.empty()) return;
    std::vector<std::span<const float>> data;
    data.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) data.emplace_back(node.vector);
    // There cannot be more clusters than vectors: 50 nodes with nlist_ 100 give at most 50.
    centroids = kmeans(data, std::min<std::uint64_t>(nodes_.size(), nlist_), dim_, kKmeansPasses);
    std::vector<std::vector<float>> residuals;
    residuals.reserve(data.size());
    for (const auto& vector : data) residuals.push_back(residual(centroids, nearest_row(centroids, vector), vector));
    auto trained = ProductQuantizer::train(
        {.dim = dim_, .num_sub = pq_num_sub_, .num_centroids = kPqCentroids, .metric = DistanceMetric::L2,
         .max_iter = kPqPasses},
        residuals);
    // So far only locals have been filled, so returning here keeps the earlier lists, codes and
    // centroids.
    if (!trained) {
      LOG_WARN("[SpFreshBackend] training refused, nothing changed: {}", trained.error());
      return;
    }
    quantizer = std::move(*trained);
  }
  {
    std::unique_lock nodes_lock(nodes_mutex_);
    std::unique_lock postings_lock(postings_mutex_);
    // The lists are rebuilt from nothing, one per new centroid. The loop goes over nodes_ afresh
    // and so also covers nodes inserted since the first phase.
    postings_.assign(centroids.size() / dim_, {});
    for (auto& [id, node] : nodes_) {
      const std::size_t row = nearest_row(centroids, node.vector);
      auto code = quantizer->encode(residual(centroids, row, node.vector));
      // A node that fails to encode gets an empty code: it stays stored, but the trained search
      // passes over it.
      node.code = code ? std::move(*code) : std::vector<std::uint8_t>{};
      node.posting = static_cast<std::uint32_t>(row);
      if (row < postings_.size()) postings_[row].push_back(id);
    }
  }
  {
    std::unique_lock lock(centroids_mutex_);
    centroids_ = std::move(centroids);
  }
  {
    std::unique_lock lock(pq_mutex_);
    pq_ = std::move(quantizer);
  }
  // Set last, so is_trained() turns true only after the centroids and the quantizer are in place.
  std::unique_lock lock(trained_mutex_);
  trained_ = true;
}

std::optional<std::vector<float>> SpFreshBackend::get_vector(std::uint64_t id) {
  std::shared_lock lock(nodes_mutex_);
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.vector;
}

// Counts every node held in memory, whether or not it has a code.
std::uint64_t SpFreshBackend::pending_count() {
  std::shared_lock lock(nodes_mutex_);
  return nodes_.size();
}

bool SpFreshBackend::is_trained() {
  std::shared_lock lock(trained_mutex_);
  return trained_;
}

// The stored adjacency goes unused: insert works out the posting from the present centroids. Its
// write ops are dropped, so only the in-memory state changes.
TextStatus SpFreshBackend::restore(std::uint64_t id, std::vector<float> vector, std::string_view) {
  auto ops = insert(id, std::move(vector));
  if (!ops) return std::unexpected(std::move(ops).error());
  return {};
}

}  // namespace zududor::engine::vector::disk_hnsw
