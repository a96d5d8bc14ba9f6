// One storage node's statistics (GetNodeStats) over a connection of the caller's own, bounded
// in time: the connection must be up within connect_timeout and the call answered within
// call_timeout. So a node that is down, or that accepts connections but never answers, costs
// its caller a bounded wait and nothing more. The connection is closed when the fetch ends.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "zududor.pb.h"

namespace zududor::network::gateway_admin {

struct FetchTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds call{5000};
};

struct FetchFailure {
  enum class Kind { BadAddress, Connect, Call };
  Kind kind;
  std::string text;
};

// `addr` is a normalized data address ("http://host:port").
std::expected<GetNodeStatsResponse, FetchFailure> fetch_node_stats(std::string_view addr, FetchTimeouts timeouts = {});

}  // namespace zududor::network::gateway_admin
