/*
 * Opens client connections and turns each operation into a call over a channel that copies of the
 * client share. connect parses the destination, picks a channel and waits for it, so a client
 * comes back only once its channel has been ready. The generated methods hand their call straight
 * to the channel; only calls begun through start can go on call streams, and only when
 * with_call_streams made the client.
 */
#include "network/grpc_service/zududor_client.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

namespace zududor::network::grpc_service {

namespace {

// Waits until `channel` has connected; the text of the failure otherwise.
std::expected<void, std::string> wait_connected(grpc::Channel& channel, const std::string& authority) {
  // Asking for the state with true also sets an idle channel connecting; otherwise the wait below
  // could go on with nothing under way.
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failed attempt ends the wait, although gRPC would go on retrying a transient
    // failure in the background.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return std::unexpected(fmt::format("cannot connect to {}", authority));
    }
    // No connect time-out of our own: the operating system's and gRPC's bound the attempt.
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::hours(1));
    // The wait returns on a change or after its hour; either way the state is read afresh, and a
    // channel that fell back to idle is set connecting again.
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return {};
}

// Whether the method at `path` is one of the point calls that go on call streams.
bool is_point_call(const std::string& path) {
  // Built once, at the first call, and compared as whole paths: "/zududor.ZududOr/Get" matches,
  // "Get" alone does not.
  static const std::array<std::string, 6> kPaths = {ZududOrClient::path("Get"),        ZududOrClient::path("Put"),
                                                    ZududOrClient::path("Delete"),     ZududOrClient::path("Merge"),
                                                    ZududOrClient::path("BatchWrite"), ZududOrClient::path("MultiGet")};
  return std::find(kPaths.begin(), kPaths.end(), path) != kPaths.end();
}

}  // namespace

ZududOrClient::ZududOrClient(std::shared_ptr<CallChannel> channel, MessageLimits limits)
    : channel_(std::move(channel)), limits_(limits) {}

std::expected<ZududOrClient, ConnectError> ZududOrClient::connect(std::string_view destination) {
  auto endpoint = Endpoint::direct(destination);
  if (!endpoint) return std::unexpected(ConnectError{"invalid URI", endpoint.error()});
  // An address can parse and still be unusable; that counts as a transport error, not as an
  // invalid URI.
  if (endpoint->unusable()) return std::unexpected(ConnectError{"transport error", *endpoint->unusable()});
  auto channel = std::make_shared<EndpointChannel>(*endpoint);
  auto picked = channel->pick();
  if (!picked) return std::unexpected(ConnectError{"transport error", picked.error().text});
  if (auto connected = wait_connected(**picked, endpoint->uri().authority); !connected) {
    return std::unexpected(ConnectError{"transport error", connected.error()});
  }
  return ZududOrClient(std::move(channel));
}

// Each row of the table becomes one method; its path is formatted at the first call and kept.
#define ZUDUDOR_DEFINE_CLIENT_METHOD(Method, operation, Request, Response)                                  \
  RpcResult<Response> ZududOrClient::operation(const Request& request, Metadata* response_metadata,       \
                                                const Metadata& request_metadata) const {                   \
    static const std::string path = ZududOrClient::path(#Method);                                          \
    return call_unary<Response>(*channel_, path, request, limits_, response_metadata, request_metadata);    \
  }
ZUDUDOR_DATA_PLANE_UNARY_METHODS(ZUDUDOR_DEFINE_CLIENT_METHOD)
#undef ZUDUDOR_DEFINE_CLIENT_METHOD

ZududOrClient ZududOrClient::with_call_streams(std::size_t streams) const {
  // Built from the channel and limits alone, so streams this client already has are not passed on.
  ZududOrClient client(channel_, limits_);
  client.streams_ = std::make_shared<CallStreams>(channel_, streams);
  return client;
}

std::string ZududOrClient::path(std::string_view method) { return fmt::format("/{}/{}", kServiceName, method); }

void ZududOrClient::start(UnaryCalls& calls, const std::string& path, const google::protobuf::Message& request,
                          google::protobuf::Message& response, Metadata* response_metadata,
                          const Metadata& request_metadata) const {
  if (streams_ != nullptr && is_point_call(path)) {
    calls.start(streams_, *channel_, path, request, response, limits_, response_metadata, request_metadata);
    return;
  }
  calls.start(*channel_, path, request, response, limits_, response_metadata, request_metadata);
}

RpcResult<ClientStream<AgentWriteEventProto>> ZududOrClient::agent_subscribe_writes(
    const AgentSubscribeWritesRequest& request) const {
  static const std::string path = ZududOrClient::path("AgentSubscribeWrites");
  return open_stream<AgentWriteEventProto>(*channel_, path, request, limits_);
}

}  // namespace zududor::network::grpc_service
