/*
 * Assembles the GetNodeStats answer from the shard and machine figures the caller passes in and
 * from the process-wide metrics counters, which are read here one after another, so under load
 * they need not all describe the same instant.
 */
#include "network/service/node_stats.h"

#include "metrics/metrics.h"
#include "network/cartograph/catalogue_messages.h"

namespace zududor::network::service {

GetNodeStatsResponse node_stats_response(std::uint64_t node_id, const ShardCfStats& shards, const SystemStats& system) {
  GetNodeStatsResponse response;
  response.set_node_id(node_id);
  // The same per-shard figures a node reports to the catalogue.
  ReportNodeStatsRequest report = cartograph::stats_request(node_id, shards);
  // Both messages are locals outside any arena, so the swap hands over the element storage instead
  // of copying each shard's entry; report is dropped afterwards.
  response.mutable_shard_stats()->Swap(report.mutable_shard_stats());
  response.set_cpu_usage_percent(system.cpu_usage_percent);
  response.set_memory_used_bytes(system.memory_used_bytes);
  response.set_memory_total_bytes(system.memory_total_bytes);
  response.set_disk_used_bytes(system.disk_used_bytes);
  response.set_disk_total_bytes(system.disk_total_bytes);
  response.set_wal_bytes_written_total(metrics::WAL_BYTES_WRITTEN_TOTAL.value());
  response.set_block_cache_hits_total(metrics::BLOCK_CACHE_HITS_TOTAL.value());
  response.set_block_cache_misses_total(metrics::BLOCK_CACHE_MISSES_TOTAL.value());
  response.set_block_cache_evictions_total(metrics::BLOCK_CACHE_EVICTIONS_TOTAL.value());
  response.set_memtable_freeze_total(metrics::MEMTABLE_FREEZE_TOTAL.value());
  response.set_memtable_flush_total(metrics::MEMTABLE_FLUSH_TOTAL.value());
  response.set_wal_file_size_bytes(0);
  return response;
}

}  // namespace zududor::network::service
