/*
 * Keeps the routes by path and takes each arriving call through the secret check, the route lookup
 * and a gate, in that order; the first to fail ends the call with a refusal. The limit and budget
 * setters change only routes already added, so they must run after the last add.
 */
#include "network/grpc_service/dispatcher.h"

#include <fmt/format.h>

#include "network/grpc_service/call_stream_server.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/server_call.h"

namespace zududor::network::grpc_service {

std::expected<void, std::string> Dispatcher::add(const ServiceRoutes& service, std::shared_ptr<ServiceGate> gate) {
  // Every path is checked before the first insertion, so a clash leaves the routes as they were.
  for (const Route& route : service.routes()) {
    if (routes_.contains(route.path)) return std::unexpected(fmt::format("path {} is already served", route.path));
  }
  for (const Route& route : service.routes()) routes_.emplace(route.path, Served{route, gate});
  return {};
}

const Dispatcher::Served* Dispatcher::find(std::string_view request_path) const {
  // Without a "?", find gives npos and substr keeps the whole path; "/a/B?x=1" becomes "/a/B".
  std::string_view path = request_path.substr(0, request_path.find('?'));
  if (path.empty()) path = "/";
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void Dispatcher::limit_unbounded_requests(std::uint64_t bytes) {
  for (auto& [path, served] : routes_) {
    if (served.route.limits.decoding_limit() == kNoLimit) served.route.limits.max_decoding = bytes;
  }
}

void Dispatcher::budget_decoded_requests(std::uint64_t bytes) {
  const auto budget = std::make_shared<DecodeBudget>(bytes);
  for (auto& [path, served] : routes_) served.route.decode_budget = budget;
}

void Dispatcher::route(std::unique_ptr<AcceptedCall> call) {
  if (secret_check_) {
    if (grpc::Status refused = secret_check_->admit(call->context().client_metadata()); !refused.ok()) {
      start_refused_call(std::move(call), &connections_, std::move(refused));
      return;
    }
  }
  const Served* served = find(call->context().method());
  if (served == nullptr) {
    start_refused_call(std::move(call), &connections_, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  // A duplex route with a gate uses its own. Any other route that is neither duplex nor
  // call-stream may have a null gate, and its calls then start unchecked.
  const bool long_lived = served->route.carries_calls || (served->route.duplex && !served->gate);
  const std::shared_ptr<ServiceGate>& gate = long_lived ? duplex_gate_ : served->gate;
  if (gate && !gate->enter(*call)) {
    start_refused_call(std::move(call), &connections_, service_shutting_down());
    return;
  }
  if (served->route.carries_calls) {
    serve_call_stream(std::move(call), *this, served->route.limits, &connections_);
    return;
  }
  start_call(std::move(call), served->route, &connections_);
}

}  // namespace zududor::network::grpc_service
