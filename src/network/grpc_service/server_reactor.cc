/*
 * Counts what is still outstanding on a call and turns its queue completions into reactions of its
 * reactor. Reads and sends add a hold when started; the finish and the end-of-call notice have
 * theirs from the beginning. Each completion runs its reaction, then drops a hold, and the last
 * one ends the call.
 */
#include "network/grpc_service/server_reactor.h"

#include <cassert>

#include "network/grpc_service/service_gate.h"

namespace zududor::network::grpc_service {

AcceptedCall::AcceptedCall(Ends& ends) : ends_(ends) {
  for (int op = 0; op < kOps; ++op) {
    tags_[op].call = this;
    tags_[op].op = static_cast<Op>(op);
  }
  // gRPC wants this notice registered before the call is requested, hence in the constructor.
  context_.AsyncNotifyWhenDone(tags_[kDone].arm());
}

void AcceptedCall::completed(Op op, bool ok) {
  assert(reactor_ != nullptr);  // the call's completions come after it was handed to its reactor
  switch (op) {
    case kRead:
      reactor_->on_read_done(ok);
      break;
    case kSend:
      if (sending_headers_.load(std::memory_order_acquire))
        reactor_->on_send_initial_metadata_done(ok);
      else
        reactor_->on_write_done(ok);
      break;
    case kFinish:
      break;
    case kDone:
      if (context_.IsCancelled()) reactor_->on_cancel();
      break;
    case kOps:
      break;
  }
  // Dropped only after the reaction, so an operation started there is counted before the total can
  // reach zero.
  release();
}

void AcceptedCall::release() {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The gate lets go of the call before on_done may free the reactor, and this call with it.
  if (gate_ != nullptr) gate_->leave(*this);
  // Copied out first, since on_done may free this call.
  Ends& ends = ends_;
  reactor_->on_done();
  ends.call_ended();
}

ServerReactor::ServerReactor(std::unique_ptr<AcceptedCall> call) : call_(std::move(call)) { call_->reactor_ = this; }

void ServerReactor::start_read(grpc::ByteBuffer* message) {
  // Counted before the read starts, as its completion may run on the queue thread at once.
  call_->started();
  call_->stream_.Read(message, call_->tags_[AcceptedCall::kRead].arm());
}

void ServerReactor::start_send_initial_metadata() {
  call_->sending_headers_.store(true, std::memory_order_release);
  call_->started();
  call_->stream_.SendInitialMetadata(call_->tags_[AcceptedCall::kSend].arm());
}

void ServerReactor::start_write(const grpc::ByteBuffer* message) {
  call_->sending_headers_.store(false, std::memory_order_release);
  call_->started();
  call_->stream_.Write(*message, call_->tags_[AcceptedCall::kSend].arm());
}

void ServerReactor::start_write_and_finish(const grpc::ByteBuffer* message, const grpc::Status& status) {
  // No started() here: the finish uses its initial hold, so a call must finish exactly once.
  call_->stream_.WriteAndFinish(*message, grpc::WriteOptions(), status, call_->tags_[AcceptedCall::kFinish].arm());
}

void ServerReactor::start_finish(const grpc::Status& status) {
  call_->stream_.Finish(status, call_->tags_[AcceptedCall::kFinish].arm());
}

}  // namespace zududor::network::grpc_service
