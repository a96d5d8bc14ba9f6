// ServerQueues: the completion queues of one server and the threads that read them. Each
// thread reads a queue of its own, on which a number of calls is always requested from the
// server's dispatcher; a call that arrives is routed (dispatcher.h) on that thread, and every
// completion of it is taken there too (server_reactor.h). While they run, the queues are lent
// to the process's client calls (lent_queues.h).
//
// A server has one queue thread unless told otherwise. gRPC lets one thread of the process
// poll at a time and wakes another waiting thread each time the poller wakes, so every further
// thread waiting on a queue adds a wake-up to every call; one thread that reads a request,
// starts its work, reads the answer and replies, as an event loop does, serves a single
// client faster and a busy machine with less CPU. Handlers that block never run on it
// (service_routes.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/server_builder.h>

#include "network/grpc_service/lent_queues.h"
#include "network/grpc_service/server_reactor.h"

namespace zududor::network::grpc_service {

class Dispatcher;

class ServerQueues final : private AcceptedCall::Ends {
 public:
  // Adds `threads` queues to `builder`; `dispatcher` routes every call that arrives and must
  // outlive the queues.
  ServerQueues(grpc::ServerBuilder& builder, Dispatcher& dispatcher, std::size_t threads = 1);
  ~ServerQueues();  // stop()
  ServerQueues(const ServerQueues&) = delete;
  ServerQueues& operator=(const ServerQueues&) = delete;

  // Once the server has started: requests the first calls, starts the threads and lends the
  // queues.
  void start();

  // After the server's Shutdown (which ends every call's waiting operations and refuses every
  // request for a call): waits until each call requested was refused or has arrived and ended,
  // the threads still reading the queues meanwhile. A call that arrived just before the
  // Shutdown may still wait on its queue, not yet taken by the queue's thread; it is waited for
  // too, since an operation its reactor started once the queue had shut down would abort the
  // process (gRPC asserts that a queue takes a new operation).
  void wait_for_calls();

  // Withdraws the queues from the client calls (cancelling those still on them), shuts them
  // down and joins their threads, once no call is left (wait_for_calls). Idempotent.
  void stop();

 private:
  struct Request;
  void request(grpc::ServerCompletionQueue& queue);
  void taken(std::unique_ptr<AcceptedCall> call, grpc::ServerCompletionQueue& queue);
  void call_ended() override;
  void work_ended();

  Dispatcher& dispatcher_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
  std::unique_ptr<QueueOffer> offer_;
  bool stopped_ = false;

  std::mutex mu_;
  std::condition_variable ended_;
  // Calls requested from gRPC and not refused, and calls arrived and not ended; guarded by mu_.
  std::size_t work_ = 0;
};

}  // namespace zududor::network::grpc_service
