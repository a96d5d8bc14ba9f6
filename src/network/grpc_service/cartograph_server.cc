/*
 * Registers the handler's operations under their method names when the server is constructed.
 */
#include "network/grpc_service/cartograph_server.h"

namespace zududor::network::grpc_service {

CartographServer::CartographServer(std::shared_ptr<CartographHandler> handler, MessageLimits limits)
    : ServiceRoutes(kServiceName, limits) {
// The handler is passed without std::move, because later rows and the stream route still need it.
#define ZUDUDOR_ROUTE(Method, operation, Request, Response) unary<&CartographHandler::operation>(#Method, handler);
  ZUDUDOR_CARTOGRAPH_UNARY_METHODS(ZUDUDOR_ROUTE)
#undef ZUDUDOR_ROUTE
  server_stream<&CartographHandler::subscribe_shard_events>("SubscribeShardEvents", handler);
}

}  // namespace zududor::network::grpc_service
