// ConnectionAcceptor: accepts the connections of one listening socket on a thread of its own
// (util::accept_connections) and hands each to a gRPC server, instead of letting gRPC listen.
//
// gRPC 1.51's own listener gives up on its socket for good at the first accept() that fails
// for want of descriptors ("Failed accept4: Too many open files"), even once descriptors are
// free again; this loop pauses and accepts again, the clients waiting in the listen backlog
// meanwhile. It also holds the listener to its connection cap (ConnectionTable): a connection
// past the cap is closed as soon as it is accepted, before any HTTP/2, so a gRPC client sees
// the connection fail (UNAVAILABLE). Accepted sockets get TCP_NODELAY.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/server.h>

#include "network/grpc_service/connection_table.h"

namespace zududor::network::grpc_service {

class ConnectionAcceptor {
 public:
  // Accepts on `listener` (bound and listening; the acceptor owns it from now on) for
  // `server`, which must outlive the acceptor's stop. `address` names the listener in the log.
  ConnectionAcceptor(int listener, grpc::Server& server, std::shared_ptr<ConnectionTable> connections,
                     std::string address);
  ~ConnectionAcceptor();  // stop()
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // Stops accepting and closes the listening socket: later connections are refused by the
  // system. The connections already handed over stay the server's. Idempotent.
  void stop();

 private:
  void hand_over(int fd);

  const int listener_;
  grpc::Server& server_;
  const std::shared_ptr<ConnectionTable> connections_;
  const std::string address_;
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point last_refusal_log_{};
  std::size_t refusals_since_log_ = 0;
  std::thread thread_;
};

}  // namespace zududor::network::grpc_service
