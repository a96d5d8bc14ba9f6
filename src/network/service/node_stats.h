// The answer of GetNodeStats, which both data-plane services give.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db_impl.h"
#include "network/service/system_stats.h"
#include "zududor.pb.h"

namespace zududor::network::service {

using ShardCfStats = std::vector<std::pair<std::uint64_t, std::vector<db::CfStats>>>;

// The node id; one ShardStatsProto per (shard id, column families) pair, in order; the
// machine figures; the current values of the process's six storage counters; a WAL file size
// of 0. Vector index figures join when storage nodes hold vector indexes.
GetNodeStatsResponse node_stats_response(std::uint64_t node_id, const ShardCfStats& shards, const SystemStats& system);

}  // namespace zududor::network::service
