// ServerQueues: the completion queues of one server and the threads that read them. Each
// thread reads a queue of its own, on which a number of calls is always requested from the
// server's dispatcher; a call that arrives is routed (dispatcher.h) on that thread, and every
// completion of it is taken there too (server_reactor.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/server_builder.h>

#include "network/grpc_service/server_reactor.h"

namespace zududor::network::grpc_service {

class Dispatcher;

class ServerQueues final : private AcceptedCall::Ends {
 public:
  // One thread and queue for each two CPUs, at least two and at most eight.
  static std::size_t default_threads();

  // Adds `threads` queues to `builder`; `dispatcher` routes every call that arrives and must
  // outlive the queues.
  ServerQueues(grpc::ServerBuilder& builder, Dispatcher& dispatcher, std::size_t threads = default_threads());
  ~ServerQueues();  // stop()
  ServerQueues(const ServerQueues&) = delete;
  ServerQueues& operator=(const ServerQueues&) = delete;

  // Once the server has started: requests the first calls and starts the threads.
  void start();

  // After the server's Shutdown (which ends every call's waiting operations): waits until
  // every call taken has ended, the threads still reading the queues meanwhile.
  void wait_for_calls();

  // Shuts the queues down and joins their threads, once no call is left (wait_for_calls).
  // Idempotent.
  void stop();

 private:
  struct Request;
  void request(grpc::ServerCompletionQueue& queue);
  void taken(std::unique_ptr<AcceptedCall> call, grpc::ServerCompletionQueue& queue);
  void call_ended() override;

  Dispatcher& dispatcher_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;

  std::mutex mu_;
  std::condition_variable ended_;
  std::size_t calls_ = 0;  // taken and not ended; guarded by mu_
};

}  // namespace zududor::network::grpc_service
