// SpFreshLsmIndex: the SPFresh index whose raw vectors live in a VectorLsmStore.
//
// Memory holds what search needs (centroids, posting lists with their PQ codes and vector norms,
// the quantizer, the id-to-list map, counters); the store holds every raw vector, the code of
// every filed vector with its list number, and four metadata records ("spfresh_config",
// "spfresh_pq", "spfresh_centroids" as a u64 float count and the floats, "spfresh_stats" as
// num_lists, split, merge and compaction counts (u64 each) and the trained byte: 33 bytes).
//
// Restart: create() opens the store's files (numbering continues after the highest file, the
// directory is locked against a second live instance) and restores the index from them: the
// trained state from the metadata records, the lists from the stored codes, the deletions from
// the store's own. A held vector without a usable code is filed anew. Damaged metadata leaves
// the index untrained over all its vectors (logged), never a crash.
//
// Consistency of what is stored: every change of the lists' layout (training, a split, the
// rebalancer's pass) writes its new codes and the metadata records in one store batch, so a
// store reopened after a crash holds codes that match its centroids. Writes between two flushes
// are durable only once the store flushes (the owner flushes at save and shutdown).
//
// Threads. A training lock keeps inserts and removes out while a training scans, clusters and
// installs its result, so none is lost or filed against replaced lists; searches go on against
// the old lists meanwhile. The index lock guards the in-memory state: an insert encodes under
// the shared lock, writes the store with no index lock held (the write may flush and compact,
// and the compaction calls the rebalancer, which takes the index lock), then files the entry
// under the exclusive lock, re-encoding it if a split or a rebalance changed the lists in
// between. The rebalancer's pass runs under the exclusive lock and skips while a training runs.
// Lock order: training lock, index lock, store locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/dir_lock.h"
#include "engine/vector/lsm_store.h"
#include "engine/vector/pq.h"
#include "engine/vector/spfresh.h"
#include "engine/vector/spfresh_config.h"
#include "engine/vector/spfresh_posting.h"
#include "engine/vector/store.h"
#include "error/db_error.h"

namespace zududor::engine::vector {

// How the index's store is set up.
struct SpFreshLsmOptions {
  std::uint64_t flush_threshold = 100000;  // buffered vectors at which an insert flushes the store
  std::size_t level_file_limit = 4;        // files a store level collects before they merge
  std::size_t block_cache_bytes = kDefaultLsmBlockCacheBytes;  // the store's cache of decoded vector blocks
};

struct SpFreshLsmStats {
  std::uint64_t num_lists = 0;
  SpFreshCounters counters;
  bool trained = false;
};

class SpFreshLsmIndex {
 public:
  // The index over the store `name` in `dir` (created when missing), restored from whatever
  // files the store has there. Fails with the config's refusal (InvalidArgument), the lock's or
  // the store's error.
  static Result<std::shared_ptr<SpFreshLsmIndex>> create(const SpFreshConfig& config, const std::filesystem::path& dir,
                                                         std::string_view name, SpFreshLsmOptions options = {});
  ~SpFreshLsmIndex();
  SpFreshLsmIndex(const SpFreshLsmIndex&) = delete;
  SpFreshLsmIndex& operator=(const SpFreshLsmIndex&) = delete;

  // InvalidArgument "vector dimension mismatch" for a vector of other than dim floats.
  Status insert(std::uint64_t id, std::span<const float> vector);
  // Whether a vector was held and is now deleted.
  Result<bool> remove(std::uint64_t id);
  // InvalidArgument "query dimension mismatch". Untrained (or without a quantizer): exact over
  // every stored vector. Trained: as SpFreshIndex::search, re-ranking from the store.
  Result<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                       std::optional<std::uint64_t> nprobe) const;
  // Flushes the store, then clusters, trains a quantizer and files every stored vector. Other
  // "cannot train SPFresh on empty index", or Other with the quantizer's text.
  Status train();
  // The same around given centroids (the first floor(len / dim) rows). InvalidArgument
  // "centroids must hold at least one row of {dim} floats" for fewer. With no stored vector the
  // lists are set up empty and the quantizer is kept as it is.
  Status train_with_centroids(std::vector<float> centroids);
  // Vectors held.
  std::uint64_t count() const;
  // Writes the four metadata records in one batch.
  Status persist_metadata(std::span<const float> centroids, const ProductQuantizer* pq, std::uint64_t num_lists,
                          const SpFreshCounters& counters, bool trained);
  // Flushes the store's buffer, then merges all its files, which runs the rebalancer over every
  // stored vector.
  Status compact();

  const SpFreshConfig& config() const { return config_; }
  const std::shared_ptr<VectorLsmStore>& store() const { return store_; }
  SpFreshLsmStats stats() const;
  // For tests: as SpFreshIndex::check_invariants, the store's vectors standing in for the map.
  TextStatus check_invariants() const;

 private:
  friend class RebalancerAdapter;
  SpFreshLsmIndex(const SpFreshConfig& config, std::shared_ptr<VectorLsmStore> store,
                  std::unique_ptr<db::DirectoryLock> lock);

  bool uses_lists() const { return trained_ && pq_.has_value(); }
  Status restore();
  // Builds lists around `centroids` (k rows) for `vectors`, with `pq` or a quantizer trained on
  // the residuals, writes codes and metadata in one batch and installs the result.
  Status rebuild(std::vector<std::pair<std::uint64_t, std::vector<float>>> vectors, std::vector<float> centroids,
                 std::size_t k);
  // The rebalancer's pass; the caller holds the exclusive index lock.
  Result<std::vector<CodeUpdate>> rebalance_locked(std::vector<FlushedVectorRecord> records);
  // Compaction and split of list f after an insert, under the exclusive lock.
  void maintain_locked(std::size_t f, std::uint64_t live_before, std::uint64_t threshold);
  // Appends the metadata records of the current state to `batch`.
  void append_metadata_locked(VectorWriteBatch& batch) const;
  void append_metadata(VectorWriteBatch& batch, std::span<const float> centroids, const ProductQuantizer* pq,
                       std::uint64_t num_lists, const SpFreshCounters& counters, bool trained) const;
  std::vector<std::uint8_t> encode_locked(std::span<const float> v, std::size_t list) const;

  const SpFreshConfig config_;
  const std::shared_ptr<VectorLsmStore> store_;
  const std::unique_ptr<db::DirectoryLock> dir_lock_;

  mutable std::shared_mutex train_mutex_;
  mutable std::shared_mutex mutex_;
  std::vector<float> centroids_;
  std::vector<PostingList> postings_;
  std::optional<ProductQuantizer> pq_;
  std::unordered_map<std::uint64_t, std::uint32_t> id_to_posting_;
  std::uint64_t count_ = 0;
  SpFreshCounters counters_;
  bool trained_ = false;
  // Advanced whenever centroids change (training, splits, merges): an insert that encoded before
  // a change re-encodes.
  std::uint64_t layout_epoch_ = 0;
};

// The store's CompactionRebalancer for one index. It holds the index weakly (the store never
// keeps its index alive); once the index is gone every call fails with Other
// "SpFreshLsmIndex dropped".
//
// A pass splits lists above the split threshold with 2-means, merges lists at or below the merge
// threshold (and not empty) into the list of the nearest centroid, recomputes that centroid and
// re-encodes its members, and compacts lists whose deleted share is due. Members whose vectors
// are not among the handed-in records (they sit in newer files or the buffer) are read from the
// store, so no member leaves its list unfiled. The new codes and the metadata are written by the
// pass itself in one batch, under the index lock, so a later insert's code is never overwritten
// by an older one; the list it returns to the store is therefore empty.
class RebalancerAdapter final : public CompactionRebalancer {
 public:
  explicit RebalancerAdapter(std::weak_ptr<SpFreshLsmIndex> index) : index_(std::move(index)) {}
  Result<std::vector<CodeUpdate>> rebalance(std::vector<FlushedVectorRecord> records) override;

 private:
  std::weak_ptr<SpFreshLsmIndex> index_;
};

}  // namespace zududor::engine::vector
