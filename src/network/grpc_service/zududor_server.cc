/*
 * Binds method names to handler operations while the server is constructed; BatchWrite is bound
 * after the table's rows, to batch_write_owned, whose request the handler may change.
 */
#include "network/grpc_service/zududor_server.h"

namespace zududor::network::grpc_service {

ZududOrServer::ZududOrServer(std::shared_ptr<ZududOrHandler> handler, MessageLimits limits)
    : ServiceRoutes(kServiceName, limits) {
#define ZUDUDOR_ROUTE(Method, operation, Request, Response) unary<&ZududOrHandler::operation>(#Method, handler);
  ZUDUDOR_DATA_PLANE_UNARY_METHODS(ZUDUDOR_ROUTE)
#undef ZUDUDOR_ROUTE
  unary<&ZududOrHandler::batch_write_owned>("BatchWrite", handler);
  server_stream<&ZududOrHandler::agent_subscribe_writes>("AgentSubscribeWrites", handler);
}

}  // namespace zududor::network::grpc_service
