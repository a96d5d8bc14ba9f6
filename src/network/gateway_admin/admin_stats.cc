// GET /api/v1/admin/stats: every registered node's statistics, fetched from all nodes at once
// over connections of this request's own (3 s to connect, 5 s per call), and the cluster
// totals over the nodes that answered. A node that fails is logged and left out.
#include <thread>

#include "network/gateway_admin/guards.h"
#include "network/gateway_admin/handlers.h"
#include "network/gateway_admin/node_stats_fetch.h"
#include "network/gateway_service/node_client_pool.h"
#include "util/json/writer.h"
#include "util/logging/logging.h"

namespace zududor::network::gateway_admin {

namespace {

constexpr std::string_view kLogTarget = "gateway";

// Turns every kind of failure into an empty result once it is logged, so the caller only has to
// skip empty slots. The kinds differ in their log text alone, which tells a malformed address from
// an unreachable node and from a call that failed after connecting.
std::optional<GetNodeStatsResponse> fetch_logged(const metadata::NodeInfo& node) {
  auto fetched = fetch_node_stats(gateway_service::normalize_addr(node.data_addr));
  if (fetched) return std::move(*fetched);
  const FetchFailure& failure = fetched.error();
  switch (failure.kind) {
    case FetchFailure::Kind::BadAddress:
      LOG_WARN("[admin_stats] bad addr for node {}: {}", node.node_id, failure.text);
      break;
    case FetchFailure::Kind::Connect:
      LOG_WARN("[admin_stats] cannot connect to node {}: {}", node.node_id, failure.text);
      break;
    case FetchFailure::Kind::Call:
      LOG_WARN("[admin_stats] GetNodeStats failed for node {}: {}", node.node_id, failure.text);
      break;
  }
  return std::nullopt;
}

}  // namespace

HttpReply admin_stats(const MgmtState& state, const Headers& headers) {
  // Checked before the fan-out, so a refused request opens no connection to any node.
  if (auto admin = require_admin(*state.jwt, headers); !admin) return admin.error().reply();
  const std::vector<metadata::NodeInfo> nodes = state.metadata->get_all_nodes();
  // One slot per node, sized before the first thread starts. Each thread writes only its own slot,
  // so no lock is needed, but the vector must not be resized while they run.
  std::vector<std::optional<GetNodeStatsResponse>> replies(nodes.size());
  {
    // The inner block is what waits: a jthread joins when destroyed, so at its closing brace all
    // slots are final and may be read. The wait is about that of the slowest node, not the sum
    // over the nodes.
    std::vector<std::jthread> fetches;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // `i` is captured by value because the loop goes on changing it; the references stay valid
      // since the threads end before `nodes` and `replies` do.
      fetches.emplace_back([&, i] { replies[i] = fetch_logged(nodes[i]); });
    }
  }

  std::uint64_t total_memory = 0, total_keys = 0, mem_used = 0, mem_total = 0, disk_used = 0, disk_total = 0;
  double cpu_sum = 0;
  std::uint64_t answered = 0;
  // Two writers, because one pass over the replies feeds two sibling arrays: the index entries
  // come nested in each node's reply but are listed flat.
  json::Writer node_list, index_list;
  node_list.begin_array();
  index_list.begin_array();
  for (const auto& reply : replies) {
    if (!reply) continue;
    const GetNodeStatsResponse& r = *reply;
    node_list.begin_object().key("node_id").value(r.node_id()).key("cpu_usage_percent").value(r.cpu_usage_percent());
    node_list.key("memory_used_bytes").value(r.memory_used_bytes()).key("memory_total_bytes").value(r.memory_total_bytes());
    node_list.key("disk_used_bytes").value(r.disk_used_bytes()).key("disk_total_bytes").value(r.disk_total_bytes());
    node_list.key("wal_file_size_bytes").value(r.wal_file_size_bytes()).key("shards").begin_array();
    for (const ShardStatsProto& shard : r.shard_stats()) {
      node_list.begin_object().key("shard_id").value(shard.shard_id()).key("cf_stats").begin_array();
      for (const CfStatsProto& cf : shard.cf_stats()) {
        // Counts memtable and SST bytes together: 100 in the memtable and 900 in SSTs give 1000,
        // and the 900 also appear alone as sst_total_bytes below.
        const std::uint64_t memory = cf.memtable_memory_bytes() + cf.sst_total_bytes();
        const std::uint64_t keys = cf.memtable_entry_count() + cf.sst_entry_count();
        node_list.begin_object().key("cf_id").value(cf.cf_id()).key("cf_name").value(cf.cf_name());
        node_list.key("memory_bytes").value(memory).key("key_count").value(keys);
        node_list.key("sst_file_count").value(cf.sst_file_count()).key("sst_total_bytes").value(cf.sst_total_bytes());
        node_list.key("cf_type").value(cf.cf_type()).end_object();
        // The totals add up what each node reports, so a shard reported by two nodes counts twice.
        total_memory += memory;
        total_keys += keys;
      }
      node_list.end_array().end_object();
    }
    node_list.end_array().end_object();
    for (const VectorIndexStatsProto& index : r.vector_index_stats()) {
      index_list.begin_object().key("index_name").value(index.index_name()).key("index_type").value(index.index_type());
      index_list.key("dim").value(index.dim()).key("num_vectors").value(index.num_vectors());
      // The list is flat, so each entry has to name its node; an index held by three nodes gives
      // three entries.
      index_list.key("node_id").value(r.node_id()).end_object();
    }
    cpu_sum += r.cpu_usage_percent();
    mem_used += r.memory_used_bytes();
    mem_total += r.memory_total_bytes();
    disk_used += r.disk_used_bytes();
    disk_total += r.disk_total_bytes();
    ++answered;
  }
  node_list.end_array();
  index_list.end_array();

  // A mean, although its key below says total: nodes at 20 and 60 percent give 40. Silent nodes
  // are not in the divisor, and the zero case avoids 0/0, a NaN that JSON cannot express.
  const double cpu_mean = answered == 0 ? 0.0 : cpu_sum / static_cast<double>(answered);
  // The two lists were written aside; they are spliced in after their keys.
  json::Writer totals;
  totals.begin_object().key("total_memory_bytes").value(total_memory).key("total_keys").value(total_keys);
  totals.key("total_cpu_usage_percent").value(cpu_mean).key("total_memory_used_bytes").value(mem_used);
  totals.key("total_memory_total_bytes").value(mem_total).key("total_disk_used_bytes").value(disk_used);
  totals.key("total_disk_total_bytes").value(disk_total).key("nodes");
  // The text taken here stops right after the "nodes" key with the object still open. The appends
  // below must keep their order to close it: the node array, a comma with the second key, the
  // index array, the final brace. Further totals belong before the "nodes" key. If no node
  // answered, both arrays are empty and the result is still valid JSON.
  std::string body = std::move(totals).take();
  body += node_list.text();
  body += ",\"vector_indexes\":";
  body += index_list.text();
  body += '}';
  return HttpReply::json(std::move(body));
}

}  // namespace zududor::network::gateway_admin
