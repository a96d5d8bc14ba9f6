/*
 * Runs a call as a chain of completions: a good read starts the next one, a finished write sends
 * the next queued message, and a failed read asks for the status. The end is handed out when the
 * status is in and no write is in flight, whichever comes last. The handlers run without mutex_
 * held.
 */
#include "network/grpc_service/duplex_call.h"

#include <utility>

#include "network/grpc_service/client_call.h"
#include "network/grpc_service/cluster_secret.h"

namespace zududor::network::grpc_service {

std::shared_ptr<DuplexCall> DuplexCall::open(CallChannel& channel, const std::string& path, Handlers handlers) {
  auto picked = channel.pick();
  if (!picked) {
    handlers.on_end(refusal_status(picked.error()));
    return nullptr;
  }
  std::shared_ptr<DuplexCall> call(new DuplexCall(std::move(handlers)));
  // The tags handed to gRPC point into the call, so it owns itself until maybe_end_locked lets go.
  call->self_ = call;
  call->start(std::move(*picked), path);
  return call;
}

DuplexCall::DuplexCall(Handlers handlers) : handlers_(std::move(handlers)) {
  for (int op = 0; op < kOps; ++op) {
    tags_[op].call = this;
    tags_[op].op = static_cast<Op>(op);
  }
}

DuplexCall::~DuplexCall() = default;

void DuplexCall::start(std::shared_ptr<grpc::Channel> channel, const std::string& path) {
  channel_ = std::move(channel);
  context_.set_initial_metadata_corked(true);  // the headers leave with the first message
  attach_cluster_secret(context_);
  loan_ = LentQueues::borrow(*this, LentQueues::Reader::QueueThread);
  grpc::CompletionQueue& queue = loan_ ? loan_.queue() : shared_driver_queue();
  grpc::GenericStub stub(channel_);
  // A completion may run on the queue's thread before start returns; its use of stream_ waits for
  // this lock.
  std::lock_guard lock(mutex_);
  stream_ = stub.PrepareCall(&context_, path, &queue);
  stream_->StartCall(nullptr);  // corked: nothing leaves before the first write
  stream_->Read(&incoming_, tags_[kRead].arm());
}

bool DuplexCall::send(grpc::ByteBuffer message) {
  std::lock_guard lock(mutex_);
  if (finishing_) return false;
  outgoing_.push_back(std::move(message));
  // gRPC allows one outstanding write per stream, so a message sent meanwhile only joins the
  // deque.
  if (!writing_) {
    writing_ = true;
    stream_->Write(outgoing_.front(), tags_[kWrite].arm());
  }
  return true;
}

void DuplexCall::cancel() { context_.TryCancel(); }

void DuplexCall::completed(Op op, bool ok) {
  switch (op) {
    case kRead:
      if (ok) {
        // The handler may call send(), as no lock is held. The next read starts after it returns,
        // so incoming_ is not overwritten while in use.
        handlers_.on_message(incoming_);
        incoming_.Clear();
        std::lock_guard lock(mutex_);
        stream_->Read(&incoming_, tags_[kRead].arm());
        return;
      } else {
        std::lock_guard lock(mutex_);
        finish_locked();
        return;
      }
    case kWrite: {
      std::unique_lock lock(mutex_);
      outgoing_.pop_front();
      // A failed write means the call is over; once it ends nothing more is written.
      if (!ok || finishing_) outgoing_.clear();
      if (!outgoing_.empty()) {
        stream_->Write(outgoing_.front(), tags_[kWrite].arm());
        return;
      }
      writing_ = false;
      maybe_end_locked(lock);
      return;
    }
    case kFinish: {
      std::unique_lock lock(mutex_);
      finished_ = true;
      maybe_end_locked(lock);
      return;
    }
    case kOps:
      return;
  }
}

void DuplexCall::finish_locked() {
  finishing_ = true;
  stream_->Finish(&status_, tags_[kFinish].arm());
}

void DuplexCall::maybe_end_locked(std::unique_lock<std::mutex>& lock) {
  if (!finished_ || writing_ || ended_) return;
  ended_ = true;
  // The local reference keeps the call alive through on_end and the loan's reset, even when no
  // other owner remains.
  std::shared_ptr<DuplexCall> self = std::move(self_);
  lock.unlock();
  handlers_.on_end(status_);
  // Every operation has completed: the queue goes back to its server.
  loan_.reset();
}

}  // namespace zududor::network::grpc_service
