#include "network/grpc_service/server_queues.h"

#include <algorithm>

#include "network/grpc_service/dispatcher.h"
#include "util/thread_name.h"

namespace zududor::network::grpc_service {

namespace {

// Calls requested on each queue at any time: calls that arrive together each find one, and a
// call taken is replaced by a new request before it is routed.
constexpr int kRequestsPerQueue = 32;

}  // namespace

// A call requested from gRPC, until it arrives (or the server shuts down first). It holds one
// count of the queues' work from the request on: a call that arrives keeps it until it ends.
struct ServerQueues::Request final : QueueTag {
  ServerQueues* queues = nullptr;
  grpc::ServerCompletionQueue* queue = nullptr;
  std::unique_ptr<AcceptedCall> call;

  void complete(bool ok) override {
    ServerQueues& owner = *queues;
    if (ok) {
      owner.taken(std::move(call), *queue);
      delete this;
      return;
    }
    delete this;  // the call that never came goes before its count lets the queues shut down
    owner.work_ended();
  }
};

ServerQueues::ServerQueues(grpc::ServerBuilder& builder, Dispatcher& dispatcher, std::size_t threads)
    : dispatcher_(dispatcher) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) queues_.push_back(builder.AddCompletionQueue());
}

ServerQueues::~ServerQueues() { stop(); }

void ServerQueues::start() {
  for (auto& queue : queues_) {
    for (int i = 0; i < kRequestsPerQueue; ++i) request(*queue);
  }
  for (auto& queue : queues_) {
    threads_.emplace_back([&queue = *queue] {
      util::name_this_thread("rpc-queue");
      QueueOffer::read_by_this_thread(queue);
      while (serve_next(queue)) {
      }
    });
  }
  std::vector<grpc::CompletionQueue*> lent;
  for (auto& queue : queues_) lent.push_back(queue.get());
  offer_ = std::make_unique<QueueOffer>(lent);
}

void ServerQueues::request(grpc::ServerCompletionQueue& queue) {
  {
    std::lock_guard lock(mu_);
    ++work_;  // until gRPC refuses the request or the call it brings ends
  }
  auto* request = new Request;
  request->queues = this;
  request->queue = &queue;
  Ends& ends = *this;
  request->call = std::make_unique<AcceptedCall>(ends);
  dispatcher_.service().RequestCall(&request->call->context(), &request->call->stream(), &queue, &queue,
                                    request->arm());
}

void ServerQueues::taken(std::unique_ptr<AcceptedCall> call, grpc::ServerCompletionQueue& queue) {
  request(queue);
  dispatcher_.route(std::move(call));  // the call keeps the count of its request
}

void ServerQueues::call_ended() { work_ended(); }

void ServerQueues::work_ended() {
  std::lock_guard lock(mu_);
  if (--work_ == 0) ended_.notify_all();
}

void ServerQueues::wait_for_calls() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return work_ == 0; });
}

void ServerQueues::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (offer_) offer_->withdraw();
  for (auto& queue : queues_) queue->Shutdown();
  if (threads_.empty()) {
    // Never started: what the queues hold is taken here, as gRPC requires before they go.
    for (auto& queue : queues_) {
      while (take_next(*queue)) {
      }
    }
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace zududor::network::grpc_service
