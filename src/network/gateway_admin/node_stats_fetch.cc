/*
 * Asks one storage node for its statistics over a channel made for this single request, and turns
 * each way of failing into a FetchFailure. The address is checked first, then the connection
 * awaited, then the call made, so the failure's kind tells how far the fetch got. The call is
 * asynchronous; a promise and its future make the caller wait for the outcome.
 */
#include "network/gateway_admin/node_stats_fetch.h"

#include <future>
#include <memory>

#include <fmt/format.h>

#include "network/gateway_service/gateway_service.h"
#include "network/grpc_service/client_call.h"
#include "network/grpc_service/endpoint.h"

namespace zududor::network::gateway_admin {

std::expected<GetNodeStatsResponse, FetchFailure> fetch_node_stats(std::string_view addr, FetchTimeouts timeouts) {
  auto endpoint = grpc_service::configured_endpoint(addr);
  if (!endpoint) return std::unexpected(FetchFailure{FetchFailure::Kind::BadAddress, endpoint.error()});
  if (endpoint->unusable()) return std::unexpected(FetchFailure{FetchFailure::Kind::BadAddress, *endpoint->unusable()});
  auto channel = std::make_shared<grpc_service::EndpointChannel>(*endpoint);
  auto picked = channel->pick();
  if (!picked) return std::unexpected(FetchFailure{FetchFailure::Kind::Connect, picked.error().text});
  if (!(*picked)->WaitForConnected(std::chrono::system_clock::now() + timeouts.connect)) {
    return std::unexpected(FetchFailure{
        FetchFailure::Kind::Connect, fmt::format("no connection within {} ms", timeouts.connect.count())});
  }

  static const std::string kPath = "/zududor.ZududOr/GetNodeStats";
  std::promise<std::pair<grpc::Status, std::unique_ptr<google::protobuf::Message>>> done;
  auto answered = done.get_future();
  // The callback writes to `done` by reference, so this frame must outlive it; answered.get()
  // holds the frame until the value is set. That wait has no limit of its own: it counts on the
  // callback coming once, even when timeouts.call runs out.
  grpc_service::start_unary_call(*channel, kPath, GetNodeStatsRequest(), std::make_unique<GetNodeStatsResponse>(),
                                 grpc_service::MessageLimits{}, timeouts.call,
                                 [&done](grpc::Status status, std::unique_ptr<google::protobuf::Message> response) {
                                   done.set_value({std::move(status), std::move(response)});
                                 });
  auto [status, response] = answered.get();
  if (!status.ok()) {
    return std::unexpected(FetchFailure{FetchFailure::Kind::Call, gateway_service::display_status(status)});
  }
  // The status was checked first, so the response is read only after success; the cast relies on
  // getting back the GetNodeStatsResponse supplied to the call.
  return std::move(static_cast<GetNodeStatsResponse&>(*response));
}

}  // namespace zududor::network::gateway_admin
