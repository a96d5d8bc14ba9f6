// CartographServer: the frame of the catalogue service "zududor.Cartograph" (nine methods),
// routing each call to a CartographHandler.
//
// A handler implements one operation per row of ZUDUDOR_CARTOGRAPH_UNARY_METHODS
// (service_methods.h), for example
//   RpcResult<RegisterNodeResponse> register_node(CallContext& call,
//                                                 const RegisterNodeRequest& request) override;
// and the change feed subscribe_shard_events below. The catalogue server keeps the default
// limits: requests of at most 4 MiB, responses unlimited.
#pragma once

#include <memory>

#include "network/grpc_service/call_context.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/server_writer.h"
#include "network/grpc_service/service_methods.h"
#include "network/grpc_service/service_routes.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

class CartographHandler {
 public:
  virtual ~CartographHandler() = default;

  ZUDUDOR_CARTOGRAPH_UNARY_METHODS(ZUDUDOR_DECLARE_HANDLER_OPERATION)

  // SubscribeShardEvents: writes the catalogue as operations, then every change, to `events`
  // until the client goes away or the feed ends; a lagging subscriber is ended with the
  // returned status (DATA_LOSS) after the events already written. A status returned before
  // events.open() (or a first write) refuses the call Trailers-Only; open the stream once the
  // subscription is set up, before waiting for changes (server_writer.h).
  virtual grpc::Status subscribe_shard_events(CallContext& call, const SubscribeShardEventsRequest& request,
                                              ServerWriter<ShardEventProto>& events) = 0;
};

class CartographServer : public ServiceRoutes {
 public:
  static constexpr const char* kServiceName = "zududor.Cartograph";
  explicit CartographServer(std::shared_ptr<CartographHandler> handler, MessageLimits limits = {});
};

}  // namespace zududor::network::grpc_service
