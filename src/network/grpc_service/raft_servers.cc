/*
 * Fills the route tables of both Raft services from one method list, so their shared calls cannot
 * drift apart. Each constructor names its service, then registers routes that lead to the given
 * handler; only the data groups' service adds ReadIndex.
 */
#include "network/grpc_service/raft_servers.h"

#include "network/grpc_service/append_stream_call.h"

namespace zududor::network::grpc_service {

namespace {

void add_raft_routes(ServiceRoutes& service, const std::shared_ptr<RaftHandler>& handler) {
// Each row becomes one registration: AppendEntries, for instance, binds append_entries under the
// name "AppendEntries".
#define ZUDUDOR_ROUTE(Method, operation, Request, Response) \
  service.async_unary<&RaftHandler::operation>(#Method, handler);
  ZUDUDOR_RAFT_METHODS(ZUDUDOR_ROUTE)
#undef ZUDUDOR_ROUTE
  service.duplex<AppendEntriesStreamRequest, AppendEntriesStreamResponse>(
      "AppendEntriesStream",
      [handler](std::unique_ptr<AcceptedCall> call, const MessageLimits& limits, const ConnectionTables* connections) {
        // The closure holds its own shared_ptr copy, since the constructor's parameter is gone by
        // the time a stream arrives.
        serve_append_stream(std::move(call), handler, limits, connections);
      });
}

}  // namespace

void RaftHandler::read_index(CallContext&, const ReadIndexRequest&, UnaryCompletion<ReadIndexResponse> done) {
  done(rpc_error(grpc::StatusCode::UNIMPLEMENTED, "read index requests are not served here"));
}

RaftServiceServer::RaftServiceServer(std::shared_ptr<RaftHandler> handler, MessageLimits limits)
    : ServiceRoutes(kServiceName, limits) {
  add_raft_routes(*this, handler);
  async_unary<&RaftHandler::read_index>("ReadIndex", handler);
}

MetadataRaftServiceServer::MetadataRaftServiceServer(std::shared_ptr<RaftHandler> handler, MessageLimits limits)
    : ServiceRoutes(kServiceName, limits) {
  add_raft_routes(*this, handler);
}

}  // namespace zududor::network::grpc_service
