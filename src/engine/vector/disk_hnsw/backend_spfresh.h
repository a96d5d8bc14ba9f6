// SpFreshBackend: the SPFresh graph vector backend. Node vectors are indexed in the SPFresh
// layout: centroids, a product quantizer trained on residuals, and one posting list of node ids
// per centroid; every node's raw vector and code stay in memory.
//
// Until `train` runs, search scores every node by squared L2 (whatever the configured metric)
// and inserts write only the raw vector. Training clusters the nodes into min(nodes, nlist)
// centroids (20 k-means passes), trains the quantizer on the residuals (256 centroids per
// subspace, 20 passes, L2) and encodes and lists every node; later inserts are encoded and
// listed at once. A trained search probes the nprobe (or the caller's ef) nearest posting
// lists, ranks their codes by table distance, and re-ranks the best 2k by the configured metric
// on the raw vectors. Removal takes a node out of its list and records its id as removed until
// it is inserted again; there are no splits and no compaction. Re-inserting a listed node
// withdraws it from the list it was in before listing it again, so no search returns an id
// twice.
//
// Writes returned (integers of keys big-endian):
//   vec_puts     node id (8 bytes) -> the vector as encode_f32_vec
//   adj_puts     posting index u32 + node id u64 (12 bytes) -> the node's PQ code (trained only)
//   adj_deletes  the 12-byte key of a removed node that was held
//   vec_deletes  the node id of every remove
//
// Six reader-writer locks, one per mutable field, taken in the order centroids, pq, nodes,
// postings, deleted when several are held; `trained` is always taken alone.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/vector/disk_hnsw/backend_trait.h"
#include "engine/vector/distance.h"
#include "engine/vector/pq.h"

namespace zududor::engine::vector::disk_hnsw {

class SpFreshBackend final : public GraphVectorBackend {
 public:
  // nlist, nprobe and pq_num_sub of 0 become 1.
  explicit SpFreshBackend(const GraphEngineConfig& config);

  // The components in order, each as its 4 bytes little-endian.
  static std::string encode_f32_vec(std::span<const float> vector);

  TextResult<GraphVectorOps> insert(std::uint64_t id, std::vector<float> vector) override;
  GraphVectorOps remove(std::uint64_t id) override;
  // ef, when given, is the number of posting lists to probe.
  TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                           std::optional<std::uint64_t> ef) override;
  std::optional<std::vector<float>> get_vector(std::uint64_t id) override;
  std::uint64_t pending_count() override;
  std::uint8_t backend_type() const override { return kSpFresh; }
  // A quantizer that refuses to train (dim not a multiple of pq_num_sub) leaves everything as
  // it was; the refusal is logged.
  void train() override;
  bool is_trained() override;
  // Stores the node as insert does; the stored adjacency (posting entries) is not needed.
  TextStatus restore(std::uint64_t id, std::vector<float> vector, std::string_view stored_adjacency) override;

  std::uint64_t nlist() const { return nlist_; }
  std::uint64_t nprobe() const { return nprobe_; }
  std::uint64_t pq_num_sub() const { return pq_num_sub_; }

 private:
  struct PendingEntry {
    std::vector<std::uint8_t> code;  // empty until the node is encoded
    std::vector<float> vector;
    std::uint32_t posting = 0;
  };

  // The row of `centroids` nearest to `vector` (row 0 when it holds less than one row).
  std::size_t nearest_row(const std::vector<float>& centroids, std::span<const float> vector) const;
  std::vector<float> residual(const std::vector<float>& centroids, std::size_t row, std::span<const float> vector) const;

  const std::uint64_t dim_;
  const std::uint64_t nlist_;
  const std::uint64_t nprobe_;
  const std::uint64_t pq_num_sub_;
  const DistanceMetric metric_;

  mutable std::shared_mutex centroids_mutex_;
  std::vector<float> centroids_;
  mutable std::shared_mutex pq_mutex_;
  std::optional<ProductQuantizer> pq_;
  mutable std::shared_mutex nodes_mutex_;
  std::unordered_map<std::uint64_t, PendingEntry> nodes_;
  mutable std::shared_mutex postings_mutex_;
  std::vector<std::vector<std::uint64_t>> postings_;
  mutable std::shared_mutex deleted_mutex_;
  std::unordered_set<std::uint64_t> deleted_;
  mutable std::shared_mutex trained_mutex_;
  bool trained_ = false;
};

}  // namespace zududor::engine::vector::disk_hnsw
