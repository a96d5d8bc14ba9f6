/*
 * Copies catalogue records into protobuf messages and back, field by field. Shards only go out,
 * nodes go both ways, and a statistics report is built by stats_request on the sending side and
 * reduced by stats_from_request on the receiving side. The functions keep no state and check no
 * values, so a new field has to be added to each direction that should carry it.
 */
#include "network/cartograph/catalogue_messages.h"

#include "network/grpc_service/message_helpers.h"

namespace zududor::network::cartograph {

ShardInfoProto shard_to_proto(const metadata::ShardInfo& shard) {
  ShardInfoProto out;
  out.set_id(shard.id);
  out.set_cf(shard.cf);
  out.set_start_key(shard.start_key);
  out.set_end_key(shard.end_key);
  out.set_leader_node(shard.leader_node);
  for (const std::uint64_t replica : shard.replicas) out.add_replicas(replica);
  out.set_status(grpc_service::shard_status_code(shard.status));
  out.set_epoch(shard.epoch);
  return out;
}

NodeInfoProto node_to_proto(const metadata::NodeInfo& node) {
  NodeInfoProto out;
  out.set_node_id(node.node_id);
  out.set_data_addr(node.data_addr);
  out.set_raft_addr(node.raft_addr);
  return out;
}

metadata::NodeInfo node_from_proto(const NodeInfoProto& node) {
  // The initialiser is positional: its order must follow the fields of NodeInfo. The two addresses
  // are both strings, so swapping them would still compile.
  return metadata::NodeInfo{node.node_id(), node.data_addr(), node.raft_addr()};
}

ReportNodeStatsRequest stats_request(std::uint64_t node_id,
                                     const std::vector<std::pair<std::uint64_t, std::vector<db::CfStats>>>& stats) {
  ReportNodeStatsRequest request;
  request.set_node_id(node_id);
  for (const auto& [shard_id, families] : stats) {
    // The add_ calls return pointers to messages that `request` owns; they are filled in place and
    // must not be deleted.
    ShardStatsProto* shard = request.add_shard_stats();
    shard->set_shard_id(shard_id);
    for (const db::CfStats& cf : families) {
      CfStatsProto* out = shard->add_cf_stats();
      out->set_cf_id(cf.cf_id);
      out->set_cf_name(cf.cf_name);
      out->set_memtable_memory_bytes(cf.memtable_memory_bytes);
      out->set_memtable_entry_count(cf.memtable_entry_count);
      out->set_sst_file_count(cf.sst_file_count);
      out->set_sst_total_bytes(cf.sst_total_bytes);
      out->set_sst_entry_count(cf.sst_entry_count);
      out->set_cf_type(static_cast<std::uint32_t>(cf.cf_type));
    }
  }
  return request;
}

metadata::NodeStatsCache stats_from_request(const ReportNodeStatsRequest& request) {
  metadata::NodeStatsCache stats;
  stats.node_id = request.node_id();
  for (const ShardStatsProto& shard : request.shard_stats()) {
    // The reference stays valid while this shard is filled, because the vector grows again only in
    // the next round of the loop.
    metadata::ReportedShardStats& reported = stats.shard_stats.emplace_back();
    reported.shard_id = shard.shard_id();
    for (const CfStatsProto& cf : shard.cf_stats()) {
      // Memtable and SST entries are added up: 120 in memory and 5000 in files are kept as 5120. A
      // key present in both is therefore counted twice. The memtable's byte count and the type
      // code are not taken over.
      reported.cf_stats.push_back(metadata::ReportedCfStats{cf.cf_id(), cf.cf_name(),
                                                            cf.memtable_entry_count() + cf.sst_entry_count(),
                                                            cf.sst_file_count(), cf.sst_total_bytes()});
    }
  }
  return stats;
}

}  // namespace zududor::network::cartograph
