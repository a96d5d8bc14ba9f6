// SpFreshConfig: the settings of the SPFresh indexes (in-memory and LSM), and their JSON form.
//
// JSON: one compact object with the keys "dim", "nlist", "nprobe", "metric", "pq", "max_iter",
// "split_threshold", "merge_threshold", "compact_delete_ratio", in this order. The ratio is the
// shortest decimal that reads back to the same float, or null when it is not finite (null reads
// back as NaN). The reader requires all nine keys, each once, skips unknown keys, and also takes
// the array of the nine values in order; its failures are the JSON reader's messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/vector/distance.h"
#include "engine/vector/pq.h"
#include "engine/vector/types.h"
#include "util/json/read.h"

namespace zududor::engine::vector {

// Codes are stored with a one-byte length (vector SST footer, LSM store), so a quantizer of more
// subspaces than this cannot be saved.
inline constexpr std::size_t kMaxSpFreshCodeBytes = 255;

struct SpFreshConfig {
  std::uint64_t dim = 0;
  std::uint64_t nlist = 0;            // posting lists that training creates at most
  std::uint64_t nprobe = 0;           // lists a search probes unless the caller says otherwise
  DistanceMetric metric = DistanceMetric::L2;  // exact distances; assignment is always squared L2
  PqConfig pq;                        // quantizer of the residuals; pq.dim == dim
  std::uint64_t max_iter = 0;         // k-means passes of training and splits
  std::uint64_t split_threshold = 0;  // live entries above which a list splits; 0: automatic
  std::uint64_t merge_threshold = 0;  // live entries at or below which the rebalancer merges; 0: automatic
  float compact_delete_ratio = 0.0f;  // deleted share at which a list is compacted

  // The settings a create request with only a dimension and a metric gets: nlist 256, nprobe 8,
  // 20 k-means passes, 256 centroids per subspace, compaction at 0.3, automatic thresholds, and
  // about four dimensions per subspace, using the largest divisor of dim that is at most dim / 4
  // and at most kMaxSpFreshCodeBytes, so that the code length can always be stored.
  static SpFreshConfig defaults_for(std::uint64_t dim, DistanceMetric metric);

  // The checks every SPFresh index makes at creation, in order: "IVF dim ({}) must match PQ dim
  // ({})", "nlist must be > 0", "nprobe must be > 0", "dim must be > 0", and a code length that
  // cannot be stored: "PQ num_sub ({}) must be between 1 and 255: codes are stored with a
  // one-byte length".
  TextStatus validate() const;

  std::string to_json() const;
  static json::Result<SpFreshConfig> from_json(std::string_view text);
};

json::Status read_json(json::Deserializer& d, SpFreshConfig& config);

}  // namespace zududor::engine::vector
