// DuplexCall: a client call with a stream each way, untyped, that blocks nobody.
//
// Messages go out in the order they were sent, one write in flight at a time and the rest
// queued behind it; the request headers (with the cluster secret) leave with the first one.
// Each message that arrives goes to `on_message` on the thread that read it off its queue, and
// the call's status goes to `on_end` once, when the call is over: the server finished it, the
// connection broke, or cancel() ended it. After that, send() refuses.
//
// Like every client call (client_call.h) it completes on the queue of a running server when
// there is one (lent_queues.h), otherwise on the process-wide CallDriver's; the handlers run
// there and must not block. The call keeps itself alive until its end has been handed out, so
// its maker may drop it at any time (the call then runs on until cancelled or ended).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include "network/grpc_service/endpoint.h"
#include "network/grpc_service/lent_queues.h"
#include "network/grpc_service/server_reactor.h"

namespace zududor::network::grpc_service {

class DuplexCall final : private QueueBorrower {
 public:
  struct Handlers {
    std::function<void(const grpc::ByteBuffer& message)> on_message;
    std::function<void(const grpc::Status& status)> on_end;
  };

  // Opens the call on `path` over a connection of `channel`. When there is no connection to
  // pick, `on_end` runs at once, on this thread, with the refusal (as unary calls report it).
  static std::shared_ptr<DuplexCall> open(CallChannel& channel, const std::string& path, Handlers handlers);

  ~DuplexCall();
  DuplexCall(const DuplexCall&) = delete;
  DuplexCall& operator=(const DuplexCall&) = delete;

  // Queues `message` behind those sent before; false once the call is ending (not sent).
  bool send(grpc::ByteBuffer message);
  // Ends the call soon: on_end follows with CANCELLED (unless it ended otherwise first).
  void cancel() override;

 private:
  enum Op { kWrite, kRead, kFinish, kOps };
  struct Tag final : QueueTag {
    DuplexCall* call = nullptr;
    Op op = kWrite;
    void complete(bool ok) override { call->completed(op, ok); }
  };

  explicit DuplexCall(Handlers handlers);
  void start(std::shared_ptr<grpc::Channel> channel, const std::string& path);
  void completed(Op op, bool ok);
  // Called under mutex_ once the reads ended: asks for the status.
  void finish_locked();
  // The end goes out once the finish completed and the write in flight (if any) came back.
  void maybe_end_locked(std::unique_lock<std::mutex>& lock);

  Handlers handlers_;
  std::shared_ptr<DuplexCall> self_;  // held until the end is handed out
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  QueueLoan loan_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;  // destroyed before the context
  Tag tags_[kOps];
  grpc::ByteBuffer incoming_;
  grpc::Status status_;

  std::mutex mutex_;
  std::deque<grpc::ByteBuffer> outgoing_;  // the front one is being written while writing_
  bool writing_ = false;
  bool finishing_ = false;  // the reads ended: the status is asked for
  bool finished_ = false;   // the status is in
  bool ended_ = false;      // on_end has been handed the status
};

}  // namespace zududor::network::grpc_service
