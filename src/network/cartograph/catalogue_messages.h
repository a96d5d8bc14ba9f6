// Catalogue records and their wire messages, both ways, for the catalogue service and its
// client.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db_impl.h"
#include "metadata/manager.h"
#include "metadata/shard.h"
#include "zududor.pb.h"

namespace zududor::network::cartograph {

// Every field copied; the status as its number (Normal 0 ... Recovering 4).
ShardInfoProto shard_to_proto(const metadata::ShardInfo& shard);

NodeInfoProto node_to_proto(const metadata::NodeInfo& node);
metadata::NodeInfo node_from_proto(const NodeInfoProto& node);

// One ShardStatsProto per (shard id, column families) pair, in order; every CfStats value
// copied, the type code widened.
ReportNodeStatsRequest stats_request(std::uint64_t node_id,
                                     const std::vector<std::pair<std::uint64_t, std::vector<db::CfStats>>>& stats);
// What the catalogue keeps of a report: per column family its name, id, keys (memtable plus
// SST entries), SST files and bytes.
metadata::NodeStatsCache stats_from_request(const ReportNodeStatsRequest& request);

}  // namespace zududor::network::cartograph
