// The fan-out of the vector operations: the clients of every node asked are obtained one
// after another (the first failure ends the request before any node is asked), then every
// node call runs at once, and the answers are kept in the order of the asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Nothing when every ask was answered; otherwise the failure fan_out_failure makes of the
// failed asks: an operation that needs every node's answer (a search, a broadcast read that
// found nothing, the writes of a batch) is never answered as whole without one.
template <class Request, class Response>
std::optional<grpc::Status> failed_asks(std::string_view what, const std::vector<NodeAsk<Request, Response>>& asks) {
  std::vector<NodeFailure> failures;
  for (const auto& ask : asks) {
    if (!ask.answer) failures.emplace_back(ask.node_id, ask.answer.error());
  }
  if (failures.empty()) return std::nullopt;
  return fan_out_failure(what, failures);
}

}  // namespace zududor::network::gateway_service
