// UnaryMethods: the unary routes of a server, served through gRPC's synchronous interface.
//
// Each route is registered under its exact path as a method whose handler reads the request
// stream itself. gRPC runs that handler on the thread that took the call off its queue, which
// is most often the thread that read the request off the connection: the request is read,
// the operation runs and the answer is written on one thread, with no hand-off in between.
// gRPC keeps a few threads polling and starts another whenever a handler takes the last
// idle one, so an operation that blocks (a Raft proposal, a forwarded call) never holds
// up the calls behind it; the server's thread quota bounds their number
// (configured_server.cc).
//
// A call's stop token fires once gRPC reports the call cancelled (client cancel, lost
// connection, or the server's shutdown grace over): the synchronous interface has no
// notification for it, so a watcher looks at the calls in progress every few milliseconds.
//
// Paths that are not exactly a route's (one with a query, say) reach the Dispatcher, which
// serves them the same way (server_call.h).
#pragma once

#include <memory>
#include <vector>

#include <grpcpp/impl/service_type.h>

#include "network/grpc_service/service_routes.h"

namespace zududor::network::grpc_service {

class CancelWatch;

class UnaryMethods final : public grpc::Service {
 public:
  // Serves every route of `routes` that is unary. The routes must outlive this service.
  explicit UnaryMethods(const std::vector<const Route*>& routes);
  ~UnaryMethods() override;

  bool empty() const { return empty_; }

 private:
  std::unique_ptr<CancelWatch> watch_;
  bool empty_ = true;
};

}  // namespace zududor::network::grpc_service
