// The fan-out of the vector operations: the clients of every node asked are obtained one
// after another (the first failure ends the request before any node is asked), then every
// node call runs at once, and the answers are kept in the order of the asks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "network/gateway_service/fan_out.h"
#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

template <class Request, class Response>
struct NodeAsk {
  std::uint64_t node_id = 0;
  grpc_service::ZududOrClient client;
  Request request;
  grpc_service::RpcResult<Response> answer = Response();
};

// One ask per node entry, in order, each with the request make(entry) builds.
template <class Request, class Response, class Make>
grpc_service::RpcResult<std::vector<NodeAsk<Request, Response>>> prepare_asks(GatewayService& service,
                                                                             const GatewayService::NodeList& nodes,
                                                                             Make make) {
  std::vector<NodeAsk<Request, Response>> asks;
  asks.reserve(nodes.size());
  for (const auto& entry : nodes) {
    auto client = service.client_for(entry.second);
    if (!client) return std::unexpected(std::move(client).error());
    asks.push_back(NodeAsk<Request, Response>{entry.first, std::move(*client), make(entry), Response()});
  }
  return asks;
}

// Sends every ask with `method` (a ZududOrClient member) at once and waits for all answers.
// Node requests carry no metadata of the client's.
template <class Request, class Response, class Method>
void ask_all(std::vector<NodeAsk<Request, Response>>& asks, Method method) {
  run_concurrently(asks.size(), [&](std::size_t i) { asks[i].answer = (asks[i].client.*method)(asks[i].request, nullptr, {}); });
}

// The response metadata entry that marks an answer gathered from fewer nodes than were asked:
// "{failed} of {asked} nodes failed". Clients that need the whole answer retry on it.
inline constexpr const char* kPartialHeader = "zududor-partial-failure";

inline void flag_partial(grpc_service::CallContext& call, std::size_t failed, std::size_t asked) {
  if (failed > 0) call.add_response_metadata(kPartialHeader, fmt::format("{} of {} nodes failed", failed, asked));
}

}  // namespace zududor::network::gateway_service
