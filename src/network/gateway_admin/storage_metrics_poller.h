// The storage metrics poller: a background thread that, 2 s after start and then 5 s after
// the end of each cycle, asks every registered storage node for its statistics, one node
// after another, and replaces the extra metrics text (metrics::set_extra_metrics) with six
// counter families summed over the nodes that answered:
//   zududor_wal_bytes_written_total, zududor_block_cache_hits_total,
//   zududor_block_cache_misses_total, zududor_block_cache_evictions_total,
//   zududor_memtable_freeze_total, zududor_memtable_flush_total.
// Each node gets the bounded waits of fetch_node_stats (3 s to connect, 5 s per call): a node
// that is down or never answers is logged and left out of the cycle, and the other nodes'
// figures are published all the same.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/gateway_admin/node_stats_fetch.h"
#include "network/metadata_client/metadata_client.h"

namespace zududor::network::gateway_admin {

struct PollerOptions {
  std::chrono::milliseconds first_delay{2000};
  std::chrono::milliseconds interval{5000};
  FetchTimeouts timeouts;
};

// The six families' text for the sums in table order; values in the shortest decimal form
// that reads back as the same double, without exponent (1e21 is a 1 and 21 zeros).
std::string storage_metrics_text(const std::vector<double>& sums);

// Runs one poll cycle: fetches, sums, publishes.
void poll_storage_metrics_once(metadata_client::MetadataClient& metadata, const FetchTimeouts& timeouts);

// The poller thread; it stops (between nodes or during a pause) when destroyed.
class StorageMetricsPoller {
 public:
  StorageMetricsPoller(std::shared_ptr<metadata_client::MetadataClient> metadata, PollerOptions options = {});
  ~StorageMetricsPoller();

 private:
  std::jthread thread_;
};

}  // namespace zududor::network::gateway_admin
