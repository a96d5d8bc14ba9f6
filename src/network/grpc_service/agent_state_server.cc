/*
 * Builds the agent-state service's routes in one constructor: the shared method list expands to a
 * unary route per row, and the streaming WatchPrefix is added by hand.
 */
#include "network/grpc_service/agent_state_server.h"

namespace zududor::network::grpc_service {

AgentStateServiceServer::AgentStateServiceServer(std::shared_ptr<AgentStateHandler> handler, MessageLimits limits)
    : ServiceRoutes(kServiceName, limits) {
#define ZUDUDOR_ROUTE(Method, operation, Request, Response) unary<&AgentStateHandler::operation>(#Method, handler);
  ZUDUDOR_AGENT_STATE_UNARY_METHODS(ZUDUDOR_ROUTE)
#undef ZUDUDOR_ROUTE
  server_stream<&AgentStateHandler::watch_prefix>("WatchPrefix", handler);
}

}  // namespace zududor::network::grpc_service
