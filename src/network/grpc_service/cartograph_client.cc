/*
 * Generates the unary client methods from the method table, each handing its path, limits and
 * deadline to call_unary, and opens the change stream through open_stream.
 */
#include "network/grpc_service/cartograph_client.h"

#include <fmt/format.h>

namespace zududor::network::grpc_service {

// The static path is built once per method, on its first call, and reused by every client object.
#define ZUDUDOR_DEFINE_CLIENT_METHOD(Method, operation, Request, Response)                                       \
  RpcResult<Response> CartographClient::operation(const Request& request, Metadata* response_metadata) const { \
    static const std::string path = fmt::format("/{}/{}", kServiceName, #Method);                               \
    return call_unary<Response>(*channel_, path, request, limits_, response_metadata, {}, deadline_);              \
  }
ZUDUDOR_CARTOGRAPH_UNARY_METHODS(ZUDUDOR_DEFINE_CLIENT_METHOD)
#undef ZUDUDOR_DEFINE_CLIENT_METHOD

RpcResult<ClientStream<ShardEventProto>> CartographClient::subscribe_shard_events(
    const SubscribeShardEventsRequest& request) const {
  // Spelled out by hand because the table covers unary methods only.
  static const std::string path = fmt::format("/{}/SubscribeShardEvents", kServiceName);
  return open_stream<ShardEventProto>(*channel_, path, request, limits_);
}

}  // namespace zududor::network::grpc_service
