// configured_server: the gRPC server every program of the system serves on, with the shared
// transport settings, and the handle of a started server.
//
//   auto server = configured_server();
//   server.add_service(ZududOrServer(kv_handler, MessageLimits::unlimited()));
//   server.add_service(RaftServiceServer(raft_handler));
//   auto running = server.start("0.0.0.0:7379", limits);   // or an error text
//   ... (*running)->shutdown(std::chrono::seconds(5));
//
// A server may listen on several addresses, each with a listener of its own (its own
// connection cap); every address serves every service. One server per process keeps one
// queue thread for all its calls (server_queues.h). A service added behind a ServiceGate can
// be closed while the others go on (service_gate.h).
//
// Transport settings (as close as grpc++ offers; see the notes):
// - HTTP/2 only; receive windows of 2 MiB per stream, without bandwidth-delay probing;
// - keep-alive PINGs every 10 s with a 20 s acknowledgement timeout, also on idle
//   connections; clients' keep-alive PINGs are accepted (one every 5 s at most without data
//   is expected, and misbehaving PINGs never close a connection);
// - at most 1024 calls in progress per connection, advertised as the stream limit so that
//   clients queue further calls instead of failing them;
// - no request time-out, no maximum connection age;
// - no compression: answers go out uncompressed, and a compressed request is refused by gRPC
//   with UNIMPLEMENTED before any handler runs;
// - gRPC's own message-size limits are off: every route applies its own (service_routes.h);
//   routes that set none are held to the server's request limit (server_limits.h);
// - exclusive ports: no SO_REUSEPORT, so a port another process serves cannot be bound.
//
// What a peer can make the server hold (server_limits.h):
// - the server accepts its connections itself (connection_acceptor.h) and hands them to
//   gRPC, so that running out of descriptors pauses accepting instead of ending it, and
//   holds them to the connection cap;
// - a connection with no call in progress for the idle time is closed (gRPC's GOAWAY, then
//   the close); one that never completes its HTTP/2 preface too;
// - the transport holds at most the receive budget for request messages, over all
//   connections (a gRPC resource quota);
// - a connection that resets calls beyond a budget is shut down (connection_table.h).
// Calls are taken on the server's own completion queues and threads (server_queues.h).
// TCP_NODELAY is set on every accepted socket. The connection-level window follows
// from the stream window in grpc++; it cannot be set to 4 MiB on its own.
//
// Making a server also turns off abseil's lock-order tracking for the whole process: a debug
// check, on in some builds of the library, that makes every lock gRPC takes pass through one
// process-wide graph.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "network/grpc_service/connection_acceptor.h"
#include "network/grpc_service/dispatcher.h"
#include "network/grpc_service/server_limits.h"
#include "network/grpc_service/server_queues.h"
#include "network/grpc_service/service_gate.h"
#include "network/grpc_service/service_routes.h"

namespace zududor::network::grpc_service {

// A server that has started; it stops when shut down or destroyed.
class RunningServer {
 public:
  // A listening address of the server: its acceptor and the port it bound.
  struct Listener {
    std::unique_ptr<ConnectionAcceptor> acceptor;
    int port = 0;
  };

  RunningServer(std::unique_ptr<Dispatcher> dispatcher, std::unique_ptr<ServerQueues> queues,
                std::unique_ptr<grpc::Server> server, std::vector<Listener> listeners);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // The port bound for the `listener`th address given to start (the one chosen when the
  // address asked for port 0).
  int port(std::size_t listener = 0) const { return listeners_.at(listener).port; }

  // Stops accepting connections on the `listener`th address; the connections it accepted
  // stay the server's.
  void stop_accepting(std::size_t listener) { listeners_.at(listener).acceptor->stop(); }

  // Stops accepting connections and calls and waits for the calls in progress; those still
  // running after `grace` are cancelled (their stop tokens fire), and it returns when every
  // handler has returned. The calls of duplex routes, which end only when their clients end
  // them, are cancelled first thing (dispatcher.h). Never call it from a handler.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // Blocks until the server has been shut down.
  void wait();

 private:
  std::unique_ptr<Dispatcher> dispatcher_;  // outlives the server
  std::unique_ptr<ServerQueues> queues_;    // outlives the server; its threads stop before it goes
  std::unique_ptr<grpc::Server> server_;
  std::vector<Listener> listeners_;  // their acceptors stop before the server
};

// Who may call a server. A server for the cluster's own programs (every server of the storage
// nodes and the catalogue) refuses, while the process has a cluster secret, every call that
// does not carry it (cluster_secret.h); a server for anyone (the gateway's) leaves
// authentication to its handlers.
enum class Callers { Cluster, Anyone };

class ConfiguredServer {
 public:
  explicit ConfiguredServer(Callers callers = Callers::Cluster);

  // Serves every method of `service` from now on, behind `gate` when one is given; fails when
  // one of its paths is served already.
  std::expected<void, std::string> add_service(const ServiceRoutes& service,
                                               std::shared_ptr<ServiceGate> gate = nullptr);

  // Binds each of `addresses` ("host:port"; port 0 picks a free port) and starts serving the
  // added services on all of them under `limits`. Fails with a text naming the first address
  // that cannot be bound, binding none. Call it once.
  std::expected<std::unique_ptr<RunningServer>, std::string> start(std::span<const std::string> addresses,
                                                                   const ServerLimits& limits = {});
  std::expected<std::unique_ptr<RunningServer>, std::string> start(const std::string& address,
                                                                   const ServerLimits& limits = {}) {
    return start(std::span(&address, 1), limits);
  }

 private:
  std::unique_ptr<Dispatcher> dispatcher_;
};

ConfiguredServer configured_server(Callers callers = Callers::Cluster);

}  // namespace zududor::network::grpc_service
