// How a server drives one call. Servers take their calls through gRPC's asynchronous generic
// service, on completion queues of their own, each read by one thread (server_queues.h): every
// completion of a call is taken, and its reaction run, by the thread of the queue the call
// arrived on, usually the very thread that read the call's bytes off its connection. gRPC's
// callback API would first hand each step to a thread of its own pool, which cost about 70 µs
// of every call's round trip on this system's machines.
//
// ServerReactor gives a call the shape of a reactor. Operations may be started from any thread,
// at most one read and one send (headers, message, or the finish) at a time; each completion
// runs the matching reaction on the call's queue thread. on_cancel runs when the client
// cancelled or the connection broke (or the server shut down under the call). on_done runs
// once: when the finish has gone out (or failed) and every operation started has completed;
// nothing may be started after it, and it is the reactor's last reaction, so it may free the
// reactor. The finish must be started sooner or later, cancelled call or not.
#pragma once

#include <atomic>
#include <memory>

#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/async_generic_service.h>

#include "network/grpc_service/operation_order.h"
#include "network/grpc_service/service_gate.h"
#include "util/busy_poll.h"

namespace zududor::network::grpc_service {

// A tag on a completion queue: the thread that takes it off the queue calls take() with the
// outcome of the operation it stands for, which runs complete(). The order gRPC gives between
// the operation's start (arm) and its completion is made visible first (operation_order.h),
// before the tag's own members, its virtual table among them, are read.
class QueueTag {
 public:
  // The tag to hand to gRPC with an operation started now.
  void* arm() {
    order_.started();
    return this;
  }
  void take(bool ok) {
    order_.taken();
    complete(ok);
  }

 protected:
  ~QueueTag() = default;

 private:
  virtual void complete(bool ok) = 0;
  OperationOrder order_;
};

// Waits for the next completion on `queue`, whose tags are all QueueTags, and takes it; false
// once the queue is shut down and empty.
inline bool take_next(grpc::CompletionQueue& queue) {
  void* tag = nullptr;
  bool ok = false;
  if (!queue.Next(&tag, &ok)) return false;
  static_cast<QueueTag*>(tag)->take(ok);
  return true;
}

// take_next for a thread that does nothing but serve `queue`: out of completions, it polls the
// queue for a moment before it sleeps on it (util/busy_poll.h).
inline bool serve_next(grpc::CompletionQueue& queue) {
  void* tag = nullptr;
  bool ok = false;
  auto status = grpc::CompletionQueue::TIMEOUT;
  util::poll_briefly([&] {
    status = queue.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
    return status != grpc::CompletionQueue::TIMEOUT;
  });
  if (status == grpc::CompletionQueue::TIMEOUT) return take_next(queue);
  if (status == grpc::CompletionQueue::SHUTDOWN) return false;
  static_cast<QueueTag*>(tag)->take(ok);
  return true;
}

class ServerReactor;

// One call of the server, from the moment it is requested from gRPC. Its queue and the
// counter of calls alive are the server's (server_queues.h); a call of a gated service also
// leaves its gate when it ends (service_gate.h).
class AcceptedCall final : public GatedCall {
 public:
  // Told of every call that ended (after its on_done).
  class Ends {
   public:
    virtual void call_ended() = 0;

   protected:
    ~Ends() = default;
  };

  explicit AcceptedCall(Ends& ends);
  AcceptedCall(const AcceptedCall&) = delete;
  AcceptedCall& operator=(const AcceptedCall&) = delete;

  grpc::GenericServerContext& context() { return context_; }
  grpc::GenericServerAsyncReaderWriter& stream() { return stream_; }
  void cancel_at_close() override { context_.TryCancel(); }

 private:
  friend class ServerReactor;
  friend class ServiceGate;
  enum Op { kRead, kSend, kFinish, kDone, kOps };
  // An operation's tag, armed when the operation starts.
  struct Tag final : QueueTag {
    AcceptedCall* call = nullptr;
    Op op = kRead;
    void complete(bool ok) override { call->completed(op, ok); }
  };

  void completed(Op op, bool ok);
  void started() { holds_.fetch_add(1, std::memory_order_relaxed); }
  void release();

  Ends& ends_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  ServerReactor* reactor_ = nullptr;
  ServiceGate* gate_ = nullptr;  // the gate the call entered, if any
  Tag tags_[kOps];
  std::atomic<bool> sending_headers_{false};  // what the send in flight is
  // Operations started and not completed, one for the finish until it completed, and one for
  // gRPC's end-of-call notice.
  std::atomic<int> holds_{2};
};

class ServerReactor {
 public:
  virtual ~ServerReactor() = default;

 protected:
  // Takes the call over: its completions come to this reactor from now on.
  explicit ServerReactor(std::unique_ptr<AcceptedCall> call);
  ServerReactor(const ServerReactor&) = delete;
  ServerReactor& operator=(const ServerReactor&) = delete;

  grpc::GenericServerContext& context() { return call_->context_; }

  void start_read(grpc::ByteBuffer* message);
  void start_send_initial_metadata();
  void start_write(const grpc::ByteBuffer* message);
  // Sends `message`, then `status`; completes as the finish, without on_write_done.
  void start_write_and_finish(const grpc::ByteBuffer* message, const grpc::Status& status);
  void start_finish(const grpc::Status& status);

  virtual void on_read_done(bool ok) {}
  virtual void on_send_initial_metadata_done(bool ok) {}
  virtual void on_write_done(bool ok) {}
  virtual void on_cancel() {}
  virtual void on_done() = 0;

 private:
  friend class AcceptedCall;
  std::unique_ptr<AcceptedCall> call_;
};

}  // namespace zududor::network::grpc_service
