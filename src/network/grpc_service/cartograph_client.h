// CartographClient: the client of the catalogue service "zududor.Cartograph", one method per
// unary method, named after its operation (ZUDUDOR_CARTOGRAPH_UNARY_METHODS in
// service_methods.h), for example
//   RpcResult<RegisterNodeResponse> register_node(const RegisterNodeRequest& request,
//                                                 Metadata* response_metadata = nullptr) const;
// and the change stream subscribe_shard_events. Each call follows client_call.h: the
// catalogue's status comes back unchanged, and the client adds only the texts that concern
// the call itself ("Service was not ready: {}", "Missing response message.", the size limits).
//
// Unary calls carry the client's deadline when it has one (DEADLINE_EXCEEDED once it passed);
// the change stream never does. A client is cheap to copy; copies share the channel and may
// call concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "network/grpc_service/client_call.h"
#include "network/grpc_service/endpoint.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/service_methods.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

class CartographClient {
 public:
  static constexpr const char* kServiceName = "zududor.Cartograph";

  explicit CartographClient(std::shared_ptr<CallChannel> channel, MessageLimits limits = {},
                            std::optional<std::chrono::milliseconds> deadline = std::nullopt)
      : channel_(std::move(channel)), limits_(limits), deadline_(deadline) {}

#define ZUDUDOR_DECLARE_CLIENT_METHOD(Method, operation, Request, Response) \
  RpcResult<Response> operation(const Request& request, Metadata* response_metadata = nullptr) const;
  ZUDUDOR_CARTOGRAPH_UNARY_METHODS(ZUDUDOR_DECLARE_CLIENT_METHOD)
#undef ZUDUDOR_DECLARE_CLIENT_METHOD

  RpcResult<ClientStream<ShardEventProto>> subscribe_shard_events(const SubscribeShardEventsRequest& request) const;

 private:
  std::shared_ptr<CallChannel> channel_;
  MessageLimits limits_;
  std::optional<std::chrono::milliseconds> deadline_;
};

}  // namespace zududor::network::grpc_service
