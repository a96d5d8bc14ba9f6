// SpFreshIndex: an in-memory inverted-list index that stays balanced while vectors arrive.
//
// Centroids partition the vectors into posting lists; a posting entry holds the PQ code of the
// vector's residual to its centroid, and every raw vector is also kept for exact re-ranking and
// retraining. Each trained insert maintains the one list it lands in: the list is compacted when
// its share of deleted entries reaches compact_delete_ratio, and split in two (2-means, one new
// centroid, no retraining of the quantizer) when it holds more live entries than the split
// threshold. `train` rebuilds centroids, quantizer and lists from the raw vectors.
//
// Search: the nprobe nearest centroids (squared L2) are probed, their live entries scored from
// the codes (spfresh_posting.h), the best 4·k re-scored exactly under the configured metric, and
// the k nearest returned, nearest first.
//
// Persistence goes through SpFreshSnapshot, a self-contained copy (persistence.h writes it to a
// vector SST file); the legacy byte form is read by from_bytes. Stored data is not trusted: a
// snapshot or file whose parts disagree (short centroid list, posting index out of range, code
// of the wrong length, vector of the wrong dimension) is refused with a text starting
// "Corruption: ", never a crash.
//
// Threads: one reader-writer lock guards everything but the configuration. insert, remove and
// train hold it exclusively for their whole run (a split or a retrain replaces lists while no
// one else looks); search, get_vector, len and snapshots share it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/vector/pq.h"
#include "engine/vector/spfresh_config.h"
#include "engine/vector/spfresh_posting.h"
#include "engine/vector/types.h"
#include "engine/vector/utils.h"

namespace zududor::engine::vector {

struct SpFreshCounters {
  std::uint64_t split_count = 0;
  std::uint64_t merge_count = 0;  // carried and saved; only the LSM rebalancer advances its own
  std::uint64_t compaction_count = 0;
  friend bool operator==(const SpFreshCounters&, const SpFreshCounters&) = default;
};

// A self-contained copy of an index, for persistence.
struct SpFreshSnapshot {
  SpFreshConfig config;
  bool trained = false;
  std::vector<float> centroids;
  std::uint64_t num_lists = 0;
  std::optional<std::string> pq_bytes;  // ProductQuantizer::to_bytes
  // The live entries of each list that has some, by ascending list index, in entry order.
  std::vector<std::pair<std::uint32_t, std::vector<PostingEntry>>> postings;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> id_map;  // id -> posting, in no order
  std::vector<std::pair<std::uint64_t, std::vector<float>>> vectors;
  SpFreshCounters counters;
};

class SpFreshIndex {
 public:
  // An empty, untrained index; fails with the texts of SpFreshConfig::validate.
  static TextResult<std::unique_ptr<SpFreshIndex>> create(const SpFreshConfig& config);
  // The index a snapshot describes. Deleted entries are gone; the id-to-list map is rebuilt from
  // the lists. A trained snapshot whose quantizer bytes are absent or do not decode gives an
  // untrained index over the same vectors (exact search until the next train). Inconsistent
  // parts fail with "Corruption: ..." (see the file comment).
  static TextResult<std::unique_ptr<SpFreshIndex>> from_snapshot(SpFreshSnapshot snapshot);
  // Reads the legacy byte form ("SPFR" magic, JSON configuration, raw vectors and, when trained,
  // centroids, quantizer, lists and id map). Truncation fails with "unexpected EOF reading ..."
  // texts, a bad start with "invalid SpFreshIndex magic", a bad configuration with "config
  // deserialize: {}"; the result goes through from_snapshot's checks.
  static TextResult<std::unique_ptr<SpFreshIndex>> from_bytes(std::string_view bytes);

  SpFreshIndex(const SpFreshIndex&) = delete;
  SpFreshIndex& operator=(const SpFreshIndex&) = delete;

  // k-means over all raw vectors (min(count, nlist) centroids), a quantizer trained on the
  // residuals, every vector encoded into fresh lists. Fails with "cannot train SPFresh on empty
  // index" or the quantizer's text, changing nothing.
  TextStatus train();
  // Stores (or replaces) the vector; when trained also files its code, then compacts or splits
  // its list as due. Fails with "vector dimension mismatch".
  TextStatus insert(std::uint64_t id, std::vector<float> vector);
  // Whether the id was held.
  bool remove(std::uint64_t id);
  // Fails with "query dimension mismatch". An nprobe of 0 probes nothing.
  TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                           std::optional<std::uint64_t> nprobe) const;
  std::optional<std::vector<float>> get_vector(std::uint64_t id) const;
  std::uint64_t len() const;
  SpFreshSnapshot snapshot_for_persist() const;

  const SpFreshConfig& config() const { return config_; }
  bool is_trained() const;
  std::uint64_t num_lists() const;
  SpFreshCounters counters() const;
  // The manager's sampling view: fn(id, vector) for every raw vector, under the shared lock.
  void for_each_vector(const std::function<void(std::uint64_t, std::span<const float>)>& fn) const;
  // For tests: every structural invariant (one live entry per held id in the list the map names,
  // counts, centroid rows); the first violation as text.
  TextStatus check_invariants() const;

 private:
  explicit SpFreshIndex(const SpFreshConfig& config) : config_(config) {}
  bool uses_lists() const { return trained_ && pq_.has_value(); }
  void unlink(std::uint64_t id);
  // Compaction and split of list f after an insert; `live_before` is its live count before them
  // and `threshold` the split threshold in force.
  void maintain(std::size_t f, std::uint64_t live_before, std::uint64_t threshold);
  void split(std::size_t f);

  const SpFreshConfig config_;
  mutable std::shared_mutex mutex_;
  std::vector<float> centroids_;
  std::vector<PostingList> postings_;
  std::optional<ProductQuantizer> pq_;
  std::unordered_map<std::uint64_t, std::uint32_t> id_to_posting_;
  RawVectorMap vectors_;
  SpFreshCounters counters_;
  bool trained_ = false;
};

}  // namespace zududor::engine::vector
