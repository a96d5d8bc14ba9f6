#include "network/grpc_service/service_gate.h"

#include "network/grpc_service/server_reactor.h"

namespace zududor::network::grpc_service {

bool ServiceGate::enter(AcceptedCall& call) {
  if (!enter(static_cast<GatedCall&>(call))) return false;
  call.gate_ = this;  // left when the call ends
  return true;
}

bool ServiceGate::enter(GatedCall& call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  calls_.insert(&call);
  return true;
}

void ServiceGate::leave(GatedCall& call) {
  std::lock_guard lock(mu_);
  calls_.erase(&call);
  if (calls_.empty()) ended_.notify_all();
}

void ServiceGate::close(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    for (GatedCall* call : calls_) call->gate_closing();
  }
  if (!ended_.wait_for(lock, grace, [&] { return calls_.empty(); })) {
    // A call leaves under this lock before it can be freed, so every one listed is alive.
    for (GatedCall* call : calls_) call->cancel_at_close();
  }
  ended_.wait(lock, [&] { return calls_.empty(); });
}

}  // namespace zududor::network::grpc_service
