/*
 * Collects statistics from the storage nodes in the background and publishes their sums as metrics
 * text. The thread started by the constructor alternates between a pause and
 * poll_storage_metrics_once, which queries the nodes in turn, adds up their figures and hands over
 * the text built by storage_metrics_text. The sums travel as a plain vector whose positions must
 * match the family table.
 */
#include "network/gateway_admin/storage_metrics_poller.h"

#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "metrics/metrics.h"
#include "network/gateway_service/node_client_pool.h"
#include "util/logging/logging.h"

namespace zududor::network::gateway_admin {

namespace {

constexpr std::string_view kLogTarget = "gateway";

struct Family {
  std::string_view name;
  std::string_view help;
};
// The order is a contract with poll_storage_metrics_once, which adds to sums[0] to sums[5] by
// position: a new or moved family needs the same change there.
constexpr std::array<Family, 6> kFamilies = {{
    {"zududor_wal_bytes_written_total", "Total bytes written to the WAL (aggregated across data nodes)"},
    {"zududor_block_cache_hits_total", "Block cache hits (aggregated)"},
    {"zududor_block_cache_misses_total", "Block cache misses (aggregated)"},
    {"zududor_block_cache_evictions_total", "Block cache evictions (aggregated)"},
    {"zududor_memtable_freeze_total", "Memtable freezes (aggregated)"},
    {"zududor_memtable_flush_total", "Memtable flushes (aggregated)"},
}};

std::string sample_value(double v) {
  // std::to_chars would write "nan" and "inf"; the metrics text format spells them "NaN", "+Inf"
  // and "-Inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, which still
  // fits.
  char buffer[512];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", v);
}

// Sleeps `pause` unless stopped first; false when stopped.
bool pause_for(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so a spurious wakeup goes back to waiting for the rest of
  // the pause. Nothing notifies this local condition variable; only the stop token cuts the wait
  // short.
  return !woken.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

std::string storage_metrics_text(const std::vector<double>& sums) {
  std::string out;
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    const Family& f = kFamilies[i];
    // A vector shorter than the table gives 0 for the missing families, and surplus values are
    // ignored.
    out += fmt::format("# HELP {} {}\n# TYPE {} counter\n{} {}\n", f.name, f.help, f.name, f.name,
                       sample_value(i < sums.size() ? sums[i] : 0.0));
  }
  return out;
}

void poll_storage_metrics_once(metadata_client::MetadataClient& metadata, const FetchTimeouts& timeouts) {
  std::vector<double> sums(kFamilies.size(), 0.0);
  const std::vector<metadata::NodeInfo> nodes = metadata.get_all_nodes();
  if (nodes.empty()) LOG_DEBUG("[poll_storage_metrics] no data nodes registered yet");
  for (const metadata::NodeInfo& node : nodes) {
    const std::string addr = gateway_service::normalize_addr(node.data_addr);
    auto fetched = fetch_node_stats(addr, timeouts);
    if (!fetched) {
      const FetchFailure& failure = fetched.error();
      switch (failure.kind) {
        case FetchFailure::Kind::BadAddress:
          LOG_WARN("[poll_storage_metrics] invalid addr for node {} ({}): {}", node.node_id, addr, failure.text);
          break;
        case FetchFailure::Kind::Connect:
          LOG_WARN("[poll_storage_metrics] failed to connect to node {} ({}): {}", node.node_id, addr, failure.text);
          break;
        case FetchFailure::Kind::Call:
          LOG_WARN("[poll_storage_metrics] GetNodeStats failed for node {} ({}): {}", node.node_id, addr,
                   failure.text);
          break;
      }
      continue;
    }
    sums[0] += fetched->wal_bytes_written_total();
    sums[1] += fetched->block_cache_hits_total();
    sums[2] += fetched->block_cache_misses_total();
    sums[3] += fetched->block_cache_evictions_total();
    sums[4] += fetched->memtable_freeze_total();
    sums[5] += fetched->memtable_flush_total();
  }
  // Published once per cycle, after the last node, so no half-finished sum is shown. With no
  // nodes, all six families are published as 0.
  metrics::set_extra_metrics(storage_metrics_text(sums));
}

// The thread holds its own shared_ptr to the client and a copy of the options, so neither depends
// on the caller's objects.
StorageMetricsPoller::StorageMetricsPoller(std::shared_ptr<metadata_client::MetadataClient> metadata,
                                           PollerOptions options)
    : thread_([metadata = std::move(metadata), options](std::stop_token stop) {
        if (!pause_for(stop, options.first_delay)) return;
        // Catches a stop that arrived during a pause, before another cycle begins. A running cycle
        // is not interrupted, since poll_storage_metrics_once takes no stop token.
        while (!stop.stop_requested()) {
          poll_storage_metrics_once(*metadata, options.timeouts);
          if (!pause_for(stop, options.interval)) return;
        }
      }) {}

// std::jthread requests the stop and then joins, so destruction waits for a cycle in progress:
// with the default limits, up to about 8 s for each node still to be asked.
StorageMetricsPoller::~StorageMetricsPoller() = default;

}  // namespace zududor::network::gateway_admin
