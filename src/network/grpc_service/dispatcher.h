// Dispatcher: the one gRPC service every server of the system registers. It receives every
// call the server accepts and routes it by its path to the route of a service frame.
//
// Routing: the path is the part of the request path before any "?" (an empty path counts as
// "/"), compared byte for byte with the paths of the added services: a different letter
// case, a trailing "/" or any further character is another path. A path of no route is
// answered at once with UNIMPLEMENTED and no message, without reading the request; the
// HTTP method, the content type and the other headers play no part.
//
// A dispatcher that requires the cluster secret (cluster_secret.h) answers a call without it
// with UNAUTHENTICATED, before routing and without reading the request. A call to a service
// added behind a gate that is closed is answered UNAVAILABLE, also unread (service_gate.h).
//
// A call of a duplex route (an ungated one) runs until its client ends it, which a peer's
// replication stream never does: such calls pass a gate of the dispatcher's own, which
// end_duplex_calls closes at once, so that a server stopping does not wait its whole grace
// for them. So do the calls of a call-stream route, gated or not; each unary call one carries
// passes the gate of its own route instead (call_stream_server.h).
//
// How a routed call is read, run and answered is described in server_call.h; the threads that
// take the calls, in server_queues.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <grpcpp/generic/async_generic_service.h>

#include "network/grpc_service/cluster_secret.h"
#include "network/grpc_service/connection_table.h"
#include "network/grpc_service/server_reactor.h"
#include "network/grpc_service/service_gate.h"
#include "network/grpc_service/service_routes.h"

namespace zududor::network::grpc_service {

class Dispatcher final {
 public:
  // The service the server registers; calls are requested from it (server_queues.h).
  grpc::AsyncGenericService& service() { return service_; }

  // Adds every route of `service`, behind `gate` when one is given; fails, adding nothing,
  // when one of its paths is taken.
  std::expected<void, std::string> add(const ServiceRoutes& service, std::shared_ptr<ServiceGate> gate = nullptr);

  // Holds every route that sets no decoding limit of its own to `bytes` per request message.
  void limit_unbounded_requests(std::uint64_t bytes);

  // Holds the decoded requests of every route's calls to `bytes` together (decode_budget.h).
  void budget_decoded_requests(std::uint64_t bytes);

  // Reports every call that ends cancelled to the table of its connection's listener among
  // `connections`. Set before serving.
  void report_cancelled_calls(ConnectionTables connections) { connections_ = std::move(connections); }

  // Calls must carry the secret `check` admits. Before the server starts.
  void require(ClusterSecretCheck check) { secret_check_ = check; }

  // Serves a call that arrived: routed, or refused as above.
  void route(std::unique_ptr<AcceptedCall> call);

  // Cancels the calls of the duplex routes and refuses later ones; returns once every one
  // has ended. Not from a server's queue thread.
  void end_duplex_calls() { duplex_gate_->close(std::chrono::milliseconds(0)); }

  // The gate of the calls carried on call streams to routes without a gate of their own.
  ServiceGate& carried_gate() const { return *carried_gate_; }
  // Refuses later calls carried to routes without a gate and waits up to `grace` for those
  // running (then cancels them), as the server's shutdown does for calls of their own: to be
  // done before end_duplex_calls ends the streams that carry them. Not from a queue thread.
  void end_carried_calls(std::chrono::milliseconds grace) { carried_gate_->close(grace); }

  struct Served {
    Route route;
    std::shared_ptr<ServiceGate> gate;  // or none
  };
  // The route serving a request path ("?" and what follows are ignored), or nullptr. Routes
  // are added before the server starts and kept until it is gone.
  const Served* find(std::string_view request_path) const;

 private:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };

  grpc::AsyncGenericService service_;
  std::unordered_map<std::string, Served, PathHash, std::equal_to<>> routes_;
  ConnectionTables connections_;
  std::optional<ClusterSecretCheck> secret_check_;
  const std::shared_ptr<ServiceGate> duplex_gate_ = std::make_shared<ServiceGate>();
  const std::shared_ptr<ServiceGate> carried_gate_ = std::make_shared<ServiceGate>();
};

}  // namespace zududor::network::grpc_service
